// Crash reports: what escapes a command body, an uncaught exception and
// std::terminate on any thread become one Sentry event each, posted as an
// envelope to the maker's cloud service, synchronously on the thread that
// crashed (at most 5 s), result ignored. One process-wide reporter, set up
// once at start-up before any other thread exists; until then, or when set-up
// failed, captures are dropped. Every text of a report is cut to a bound and
// scrubbed of secrets (core/secret_scrub.hpp) before it leaves the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret_scrub.hpp"
#include "platform/stack_trace.hpp"

namespace vexlo::shell {

inline constexpr std::string_view kDefaultCrashPublicKey = "7fb04e19ac5d62e83b9a0f4c17de5b26";
inline constexpr uint32_t kCrashProject = 9;
inline constexpr std::string_view kCrashEnvironment = "production";
inline constexpr long kCrashTimeoutMs = 5000;

struct CrashSettings {
    std::string base_url;    // "https://host", no path
    std::string public_key;  // 32 lowercase hex digits
    uint32_t project = kCrashProject;
};

// The built-in values; a build that takes test overrides reads
// VEXLO_CLOUD_BASE_URL and VEXLO_CRASH_PUBLIC_KEY in their place.
CrashSettings crash_settings_from_env();

struct CrashEndpoints {
    std::string dsn;           // "{scheme}://{key}@{host}/{project}"
    std::string envelope_url;  // "{base}/api/{project}/envelope/?sentry_key={key}&sentry_version=7"
};

// Derives both from the settings; none when the base address has no "://" or
// nothing after it, or the DSN does not parse (scheme other than http/https,
// key not 32 hex digits, a host with blanks or "@").
std::optional<CrashEndpoints> derive_crash_endpoints(const CrashSettings& settings);

struct CrashEvent {
    std::string mechanism;  // "panic" (a command body) or "terminate"
    std::string type;       // the exception's type
    std::string message;
    std::vector<platform::StackFrame> frames;  // innermost first
};

// The envelope's bytes: header line, item header line, the event; texts scrubbed.
std::string build_crash_envelope(const CrashEndpoints& endpoints, const CrashEvent& event, std::string_view event_id,
                                 std::string_view timestamp, std::string_view server_name);

// Releasing the guard turns reporting off again.
class CrashReportGuard {
public:
    CrashReportGuard() = default;
    ~CrashReportGuard();
    CrashReportGuard(CrashReportGuard&& other) noexcept : active_(other.active_) { other.active_ = false; }
    CrashReportGuard& operator=(CrashReportGuard&&) = delete;
    CrashReportGuard(const CrashReportGuard&) = delete;
    CrashReportGuard& operator=(const CrashReportGuard&) = delete;

private:
    friend std::optional<CrashReportGuard> init_crash_reports(const CrashSettings& settings);
    bool active_ = false;
};

// Configures the process-wide reporter and, once per process, hooks the
// command layer's panic hook and std::terminate. None when the settings do
// not give an envelope URL or the HTTP client cannot be built.
[[nodiscard]] std::optional<CrashReportGuard> init_crash_reports(const CrashSettings& settings);
[[nodiscard]] std::optional<CrashReportGuard> init_crash_reports();

// Reports one event now, on this thread; nothing when reporting is off.
void capture_crash(CrashEvent event);

// Reports a panic with this message and the calling thread's stack.
void capture_panic(const std::string& message);

}  // namespace vexlo::shell
