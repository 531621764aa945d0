/*
 * Turns a crash into one Sentry envelope and posts it over HTTP before the process goes on or
 * aborts. init_crash_reports checks the settings, publishes a shared Reporter under g_mu and
 * installs the hooks; from then on a command panic enters through capture_panic and a
 * std::terminate through on_terminate, and both end in capture_crash. That takes its own reference
 * to the reporter, builds the body and posts it without holding the lock. The hooks stay installed
 * for the life of the process, so the published pointer decides whether anything is sent.
 */
#include "shell/crash_reports.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "commands/dispatch.hpp"
#include "core/app_identity.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/launcher_log.hpp"
#include "core/trust_overrides.hpp"
#include "platform/env.hpp"
#include "platform/system_info.hpp"

namespace vexlo::shell {

namespace {

// What a report needs once set up; immutable after init.
struct Reporter {
    CrashEndpoints endpoints;
    std::string server_name;
};

std::mutex g_mu;
// Null means reporting is off. A capture holds its own shared_ptr, so a guard that resets this one
// during a post leaves the strings in use alive.
std::shared_ptr<const Reporter> g_reporter;
std::terminate_handler g_previous_terminate = nullptr;

std::shared_ptr<const Reporter> current_reporter() {
    // Held just for the copy, so a post of up to kCrashTimeoutMs does not block init or the
    // guard's release.
    std::lock_guard lk(g_mu);
    return g_reporter;
}

bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// libcurl treats a return value other than the number of bytes offered as a write error, and with
// no callback it would print the response to stdout.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// Posts the envelope once; every outcome is ignored.
void post_envelope(const std::string& url, const std::string& body) {
    CURL* c = curl_easy_init();
    if (!c) return;
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/x-sentry-envelope");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // Without this libcurl may use signals for its timeouts, which does not go with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kCrashTimeoutMs);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must live until the transfer returns.
    // The size is set separately, so the length does not depend on a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    (void)curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
}

// Whoever sets the flag first reports; a later entry goes straight to the previous handler. The
// abort covers a missing previous handler or one that returns, as a terminate handler must not
// return.
[[noreturn]] void on_terminate() {
    // A second terminate while reporting (the report itself failed badly) must not loop.
    static std::atomic<bool> reporting{false};
    if (!reporting.exchange(true)) {
        CrashEvent event{"terminate", "std::terminate", "terminate called without an active exception", {}};
        // Null when std::terminate was called with no exception in flight, and then the defaults
        // above stand. Otherwise rethrowing gives access to the object, and typeid on the
        // reference yields the dynamic type, for example std::runtime_error rather than
        // std::exception.
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                event.type = platform::demangle(typeid(e).name());
                event.message = e.what();
            } catch (...) {
                event.type = "unknown";
                event.message = "terminate called after throwing an exception of unknown type";
            }
        }
        event.frames = platform::capture_stack_trace(1);
        capture_crash(std::move(event));
    }
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void on_command_panic(const std::string& message) { capture_panic(message); }

}  // namespace

CrashSettings crash_settings_from_env() {
    CrashSettings s;
    s.base_url = core::test_override("VEXLO_CLOUD_BASE_URL").value_or(std::string(core::kDefaultCloudBaseUrl));
    s.public_key = core::test_override("VEXLO_CRASH_PUBLIC_KEY").value_or(std::string(kDefaultCrashPublicKey));
    return s;
}

std::optional<CrashEndpoints> derive_crash_endpoints(const CrashSettings& settings) {
    std::string_view base = settings.base_url;
    size_t sep = base.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view scheme = base.substr(0, sep);
    std::string_view host = base.substr(sep + 3);
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    if (host.empty()) return std::nullopt;
    // What a DSN parser accepts: a web scheme, a key of 32 hex digits, a host.
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (settings.public_key.size() != 32 || !is_lower_hex(settings.public_key)) return std::nullopt;
    for (char c : host)
        if (c == '@' || static_cast<unsigned char>(c) <= ' ') return std::nullopt;

    std::string_view trimmed = base;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    CrashEndpoints e;
    e.dsn = fmt::format("{}://{}@{}/{}", scheme, settings.public_key, host, settings.project);
    e.envelope_url = fmt::format("{}/api/{}/envelope/?sentry_key={}&sentry_version=7", trimmed, settings.project,
                                 settings.public_key);
    return e;
}

std::string build_crash_envelope(const CrashEndpoints& endpoints, const CrashEvent& event, std::string_view event_id,
                                 std::string_view timestamp, std::string_view server_name) {
    core::Json frames = core::Json::array();
    // Sentry lists frames from the outermost call to the crash.
    for (auto it = event.frames.rbegin(); it != event.frames.rend(); ++it) {
        core::Json frame = core::Json::object();
        if (!it->function.empty()) frame["function"] = core::scrub_report_text(it->function);
        if (!it->module.empty()) frame["package"] = it->module;
        frame["instruction_addr"] = fmt::format("{:#x}", it->address);
        frames.push_back(std::move(frame));
    }
    core::Json exception = {
        {"type", event.type},
        {"value", core::scrub_report_text(event.message)},
        {"mechanism", {{"type", event.mechanism}, {"handled", false}}},
        {"stacktrace", {{"frames", std::move(frames)}}},
    };
    core::Json payload = {
        {"event_id", event_id},
        {"timestamp", timestamp},
        {"platform", "native"},
        {"level", "fatal"},
        {"release", fmt::format("{}@{}", core::kPackageName, core::kAppVersion)},
        {"environment", kCrashEnvironment},
        {"server_name", server_name},
        {"exception", {{"values", core::Json::array({std::move(exception)})}}},
        {"contexts",
         {{"os", {{"name", "Linux"}}},
          {"device", {{"arch", platform::arch_name}}},
          {"runtime", {{"name", "libstdc++"}}}}},
    };
    // Dumped before the item header, which carries its exact byte count. Indent -1 keeps the JSON
    // on one line, as newlines separate the parts of an envelope, and replace swaps invalid UTF-8
    // for U+FFFD where the default would throw and lose the report.
    std::string item = payload.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    core::Json header = {{"event_id", event_id},
                         {"dsn", endpoints.dsn},
                         {"sent_at", timestamp},
                         {"sdk", {{"name", "vexlo.native"}, {"version", core::kAppVersion}}}};
    core::Json item_header = {{"type", "event"}, {"length", item.size()}, {"content_type", "application/json"}};
    return fmt::format("{}\n{}\n{}\n", header.dump(), item_header.dump(), item);
}

CrashReportGuard::~CrashReportGuard() {
    // A moved-from guard is inactive, so destroying it leaves reporting on; the guard that took
    // over switches it off.
    if (!active_) return;
    std::lock_guard lk(g_mu);
    g_reporter.reset();
}

std::optional<CrashReportGuard> init_crash_reports(const CrashSettings& settings) {
    auto endpoints = derive_crash_endpoints(settings);
    if (!endpoints) return std::nullopt;
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // The client must be buildable now, not first at the crash.
    CURL* probe = curl_easy_init();
    if (!probe) return std::nullopt;
    curl_easy_cleanup(probe);

    auto reporter = std::make_shared<Reporter>();
    reporter->endpoints = std::move(*endpoints);
    reporter->server_name = platform::host_name().value_or("");
    {
        std::lock_guard lk(g_mu);
        g_reporter = std::move(reporter);
    }
    static std::once_flag hooks;
    // Once only: a second set_terminate would return on_terminate itself as the previous handler,
    // which would then call itself without end. A later init just replaces the reporter.
    std::call_once(hooks, [] {
        g_previous_terminate = std::set_terminate(on_terminate);
        commands::set_panic_hook(on_command_panic);
    });
    CrashReportGuard guard;
    guard.active_ = true;
    // Returning moves the guard into the optional, which clears active_ here, so this local's
    // destructor does not reset the reporter just published.
    return guard;
}

std::optional<CrashReportGuard> init_crash_reports() { return init_crash_reports(crash_settings_from_env()); }

void capture_crash(CrashEvent event) {
    auto reporter = current_reporter();
    if (!reporter) return;
    std::string body;
    try {
        body = build_crash_envelope(reporter->endpoints, event, core::random_hex(16), core::now_rfc3339(),
                                    reporter->server_name);
    } catch (...) {
        return;  // a report that cannot be written is dropped
    }
    post_envelope(reporter->endpoints.envelope_url, body);
}

void capture_panic(const std::string& message) {
    capture_crash(CrashEvent{"panic", "panic", message, platform::capture_stack_trace(1)});
}

}  // namespace vexlo::shell
