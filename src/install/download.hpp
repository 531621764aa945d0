// Streams one artifact over HTTP or HTTPS into a file. The HTTP exchange runs on
// a worker thread of its own and hands the response over a small bounded
// channel, so the calling thread never waits on the network for more than one
// short poll: it sees a cancel request promptly and cuts a transfer that went
// silent, even while the worker is stuck in a read. The worker is detached; it
// stops at its next hand-over once the caller has gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "install/cancel_flags.hpp"
#include "platform/file.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

// Called after every chunk written with the running byte count and the length
// the server announced (none when it announced none). Runs on the calling thread.
using ProgressSink = std::function<void(uint64_t downloaded, std::optional<uint64_t> total)>;

// Which addresses a transfer may reach, the first one and every redirect.
enum class UrlPolicy {
    Any,  // http or https (the releases, whose digest is published beside them)
    // https, or plain http from this machine to this machine only: a redirect
    // of an https address stays on https, and plain http never leaves the
    // machine (the launcher's own update).
    HttpsOrLoopback,
};

// The waits of the receiving loop. Production uses the defaults; tests shorten
// them so a stalled transfer is cut in milliseconds.
struct DownloadTimings {
    std::chrono::milliseconds poll{200};
    std::chrono::milliseconds stall_limit{60000};
};

// The minisign public key a download's signature is checked against. A
// setting: none, what the launcher runs with, is release_public_key(); a key
// handed in (tests sign with keys they make) wins over it.
struct ReleaseKey {
    std::optional<std::string> key;
};

struct DownloadHooks {
    ProgressSink progress;
    CancelFlag cancel;  // may be null: never cancelled
    UrlPolicy urls = UrlPolicy::Any;
    // The most bytes taken, judged on the announced length and while the body
    // streams; 0 is no bound.
    uint64_t max_bytes = 0;
    // The body goes into this open, empty file (from its start) instead of a
    // file created at the path, which is then only the name to remove on failure.
    const platform::FileHandle* into = nullptr;
    DownloadTimings timings{};
    ReleaseKey release_key{};  // checked by the proving downloads (download_checked, download_verified)
};

// One piece of the body, 1 to kDownloadChunk bytes, shared read-only by the
// file writer and whoever else takes it. Its buffer goes back to the download
// for reuse when the last copy of the pointer is dropped.
using DownloadChunk = std::shared_ptr<const std::vector<char>>;

// What the worker hands to the calling thread, in order: at most one Head, then
// Data pieces, then one End (an End with an error may also come first).
namespace download_message {
struct Head {
    std::optional<uint64_t> total;
};
struct Data {
    DownloadChunk bytes;
};
struct End {
    core::Status result;
};
}  // namespace download_message
using DownloadMessage = std::variant<download_message::Head, download_message::Data, download_message::End>;

inline constexpr size_t kDownloadChunk = 262144;
// How many chunks a slow consumer of the stream (a digest waiting for a core)
// may fall behind the file writer before it holds the download back: 8 MB, so
// a busy machine delays the proof, not the network, and memory stays bounded.
inline constexpr size_t kChunkLagWindow = 32;

// Receives every chunk of the body once it is written to the file, in order, on
// the calling thread; it may keep the chunk. The proof of an artifact digests
// the bytes this way while they stream, so the file is never read back.
using ChunkSink = std::function<void(const DownloadChunk& chunk)>;

// Writes the body of a successful GET of url to path (see the table of results
// in the implementation). Only http and https are fetched; redirects are followed.
[[nodiscard]] core::Status download_to_file(const std::string& url, const fs::path& path, const DownloadHooks& hooks);
// The same, handing each chunk to chunks after it is written.
[[nodiscard]] core::Status download_to_file(const std::string& url, const fs::path& path, const DownloadHooks& hooks,
                                            const ChunkSink& chunks);

// The whole answer to a GET of a small text (a release description): its
// status, whatever it is, and its body.
struct HttpTextAnswer {
    long status = 0;
    std::string body;
};
// The same client as the downloads (http and https only, redirects followed),
// bounded: the whole exchange within time_limit, a body above max_bytes refused.
// Fails only when no answer came (network, time limit, size), kind failed with
// the client's description.
[[nodiscard]] core::Result<HttpTextAnswer> http_get_text(const std::string& url, size_t max_bytes,
                                                         std::chrono::milliseconds time_limit,
                                                         UrlPolicy urls = UrlPolicy::Any);

// Whether policy lets a request go to url; first_url is where the transfer
// began (a redirect of plain http stays on this machine only when it began there).
bool url_allowed(UrlPolicy policy, std::string_view first_url, std::string_view url);

// The refusal of an address the policy does not allow.
std::string refused_url_text(std::string_view url);

// StepFailed {extract, "falha de rede: {}"} with the HTTP client's description.
core::Error network_error_text(std::string_view client_error);

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_with_reason(long code);

// Sends one "download-progress" event with a DownloadProgress for platform.
void emit_download_progress(const core::AppHandle& app, const std::string& platform, uint64_t downloaded,
                            std::optional<uint64_t> total);
// The progress sink of the commands: owns copies of the handle and the platform id.
ProgressSink make_progress_sink(core::AppHandle app, std::string platform);

}  // namespace vexlo::install
