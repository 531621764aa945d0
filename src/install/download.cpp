#include "install/download.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/ui_records.hpp"

namespace vexlo {

namespace {

// One sender, one receiver, at most kCapacity messages waiting. Either side
// going away is seen by the other: the receiver as "closed", the sender as a
// failed send.
class Channel {
public:
    static constexpr size_t kCapacity = 4;

    enum class Recv { Message, Timeout, Closed };

    bool send(DownloadMessage m) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return queue_.size() < kCapacity || receiver_gone_; });
        if (receiver_gone_) return false;
        queue_.push_back(std::move(m));
        cv_.notify_all();
        return true;
    }
    void close_sender() {
        std::lock_guard lk(mu_);
        sender_gone_ = true;
        cv_.notify_all();
    }
    void close_receiver() {
        std::lock_guard lk(mu_);
        receiver_gone_ = true;
        queue_.clear();
        cv_.notify_all();
    }
    Recv receive(std::chrono::milliseconds wait, DownloadMessage& out) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, wait, [&] { return !queue_.empty() || sender_gone_; });
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            cv_.notify_all();
            return Recv::Message;
        }
        return sender_gone_ ? Recv::Closed : Recv::Timeout;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<DownloadMessage> queue_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

std::mutex g_timings_mu;
DownloadTimings g_timings;

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// Whether the URL's host is this machine, so no proxy may stand in between.
bool is_loopback_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool loopback = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
            std::string_view h(host);
            loopback = h == "localhost" || h == "[::1]" || h.starts_with("127.");
            curl_free(host);
        }
    }
    curl_url_cleanup(u);
    return loopback;
}

// State of the worker while curl runs: what it has handed over so far.
struct WorkerState {
    CURL* curl = nullptr;
    std::shared_ptr<Channel> channel;
    bool head_decided = false;  // Head sent, or the status refused
    bool stopped = false;       // the receiver is gone or the End was already sent
    bool block_has_location = false;  // the header block being read names a Location
};

// Decides on the response once its head is complete: a 2xx status sends Head,
// anything else sends the End with the refusal.
bool decide_head(WorkerState& st) {
    st.head_decided = true;
    long code = 0;
    curl_easy_getinfo(st.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
        st.channel->send(download_message::End{
            fail(InstallError::step_failed("extract", fmt::format("download respondeu {}", status_with_reason(code))))});
        st.stopped = true;
        return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(st.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> total;
    if (length >= 0) total = static_cast<uint64_t>(length);
    if (!st.channel->send(download_message::Head{total})) {
        st.stopped = true;
        return false;
    }
    return true;
}

bool is_blank_header_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

// A "Location:" header with a value (names are case-insensitive).
bool is_location_header(std::string_view line) {
    constexpr std::string_view kName = "location:";
    if (line.size() <= kName.size()) return false;
    for (size_t i = 0; i < kName.size(); ++i) {
        const char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kName[i]) return false;
    }
    return line.substr(kName.size()).find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// The response is judged as soon as its final head is complete, not at the
// first body byte: a refusal whose body never comes (or whose connection then
// drops) is answered at once with its status, and the head counts as a sign of
// life for the stall count. Interim blocks (1xx) and the redirects curl follows
// are not the final head.
size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
    auto& st = *static_cast<WorkerState*>(user);
    const size_t n = size * nmemb;
    if (st.stopped) return 0;
    if (st.head_decided) return n;  // trailers after the body
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        st.block_has_location = false;
        return n;
    }
    if (!is_blank_header_line(line)) {
        if (is_location_header(line)) st.block_has_location = true;
        return n;
    }
    long code = 0;
    curl_easy_getinfo(st.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;
    if (code >= 300 && code <= 399 && st.block_has_location) return n;
    return decide_head(st) ? n : 0;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto& st = *static_cast<WorkerState*>(user);
    const size_t n = size * nmemb;
    if (st.stopped) return 0;
    if (!st.head_decided && !decide_head(st)) return 0;
    if (n == 0) return 0;
    // curl delivers at most CURLOPT_BUFFERSIZE bytes per call; each call is one read.
    download_message::Data piece;
    piece.bytes.reserve(kDownloadChunk);
    piece.bytes.assign(data, data + n);
    if (!st.channel->send(std::move(piece))) {
        st.stopped = true;
        return 0;
    }
    return n;
}

void download_worker(CurlPtr client, std::string url, std::shared_ptr<Channel> channel) {
    WorkerState st;
    st.curl = client.get();
    st.channel = channel;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(st.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(st.curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(st.curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(st.curl, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(st.curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(st.curl, CURLOPT_HEADERDATA, &st);
    // A proxy's answer to CONNECT is not the response's head.
    curl_easy_setopt(st.curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (is_loopback_url(url)) curl_easy_setopt(st.curl, CURLOPT_PROXY, "");

    const CURLcode rc = curl_easy_perform(st.curl);
    if (!st.stopped) {
        if (rc == CURLE_OK) {
            // An empty body never reached the body callback.
            if (st.head_decided || decide_head(st)) channel->send(download_message::End{Status{}});
        } else {
            std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            if (st.head_decided)
                channel->send(download_message::End{fail(InstallError::io_message(std::move(text)))});
            else
                channel->send(download_message::End{fail(network_error_text(text))});
        }
    }
    channel->close_sender();
}

// A blocking client with the connect and read time-outs the rest of the system
// relies on; only http and https, redirects followed up to a limit.
Result<CurlPtr> build_client() {
    ensure_curl_global();
    CurlPtr c(curl_easy_init());
    if (!c) return fail(network_error_text("não foi possível criar o cliente HTTP"));
    CURL* h = c.get();
    bool ok = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 60L) == CURLE_OK &&
              // No byte for 1800 s, while waiting for the answer or inside the body, ends the transfer.
              curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 1800L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadChunk)) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_USERAGENT, "vexlo-launcher") == CURLE_OK;
    if (!ok) return fail(network_error_text("configuração do cliente HTTP recusada"));
    return c;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

DownloadTimings download_timings() {
    std::lock_guard lk(g_timings_mu);
    return g_timings;
}

void set_download_timings(DownloadTimings t) {
    std::lock_guard lk(g_timings_mu);
    g_timings = t;
}

InstallError network_error_text(std::string_view client_error) {
    return InstallError::step_failed("extract", fmt::format("falha de rede: {}", client_error));
}

std::string status_with_reason(long code) {
    const char* reason = nullptr;
    switch (code) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 103: reason = "Early Hints"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    return fmt::format("{} {}", code, reason ? reason : "<unknown status code>");
}

Status download_to_file(const std::string& url, const fs::path& path, const DownloadHooks& hooks) {
    return download_to_file(url, path, hooks, ChunkSink{});
}

Status download_to_file(const std::string& url, const fs::path& path, const DownloadHooks& hooks,
                        const ChunkSink& chunks) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(InstallError::io(ec));
    }
    auto client = build_client();
    if (!client) return fail(client.error());

    auto channel = std::make_shared<Channel>();
    try {
        std::thread(download_worker, std::move(*client), url, channel).detach();
    } catch (const std::system_error& e) {
        return fail(InstallError::io(e.code()));
    }
    // Dropping the receiver tells a worker still running to stop at its next send.
    struct ReceiverGuard {
        Channel& c;
        ~ReceiverGuard() { c.close_receiver(); }
    } guard{*channel};

    const DownloadTimings timings = download_timings();
    FilePtr file;
    std::optional<uint64_t> total;
    uint64_t downloaded = 0;
    std::chrono::milliseconds waited{0};
    auto abandon = [&](InstallError e) -> Status {
        file.reset();
        remove_quietly(path);
        return fail(std::move(e));
    };

    for (;;) {
        if (is_cancelled(hooks.cancel)) return abandon(InstallError::cancelled());
        DownloadMessage msg;
        switch (channel->receive(timings.poll, msg)) {
            case Channel::Recv::Timeout:
                waited += timings.poll;
                if (waited >= timings.stall_limit)
                    return abandon(InstallError::step_failed("extract", "download parado: a rede não responde"));
                continue;
            case Channel::Recv::Closed:
                return abandon(InstallError::step_failed("extract", "download interrompido"));
            case Channel::Recv::Message: break;
        }
        if (auto* head = std::get_if<download_message::Head>(&msg)) {
            total = head->total;
            file.reset();
            errno = 0;
            file.reset(std::fopen(path.c_str(), "wb"));
            if (!file) return fail(errno ? InstallError::io_errno(errno) : InstallError::io_message("fopen"));
            waited = std::chrono::milliseconds{0};
        } else if (auto* data = std::get_if<download_message::Data>(&msg)) {
            if (!file) throw std::logic_error("Head chega antes de Data");
            errno = 0;
            if (std::fwrite(data->bytes.data(), 1, data->bytes.size(), file.get()) != data->bytes.size() ||
                std::fflush(file.get()) != 0) {
                const int err = errno;
                file.reset();
                return fail(err ? InstallError::io_errno(err) : InstallError::io_message("fwrite"));
            }
            downloaded += data->bytes.size();
            if (chunks) chunks(std::move(data->bytes));
            if (hooks.progress) hooks.progress(downloaded, total);
            waited = std::chrono::milliseconds{0};
        } else {
            auto& end = std::get<download_message::End>(msg);
            if (!end.result) return abandon(end.result.error());
            if (!file) throw std::logic_error("End chega depois de Head");
            errno = 0;
            if (std::fclose(file.release()) != 0) {
                const int err = errno;
                return fail(err ? InstallError::io_errno(err) : InstallError::io_message("fclose"));
            }
            return {};
        }
    }
}

namespace {

struct TextSink {
    std::string body;
    size_t max_bytes = 0;
    bool too_large = false;
};

size_t on_text(char* data, size_t size, size_t nmemb, void* user) {
    auto& sink = *static_cast<TextSink*>(user);
    const size_t n = size * nmemb;
    if (n > sink.max_bytes - sink.body.size()) {
        sink.too_large = true;
        return 0;
    }
    sink.body.append(data, n);
    return n;
}

}  // namespace

std::expected<HttpTextAnswer, std::string> http_get_text(const std::string& url, size_t max_bytes,
                                                         std::chrono::milliseconds time_limit) {
    auto client = build_client();
    if (!client) return std::unexpected(client.error().second());
    CURL* h = client->get();
    TextSink sink;
    sink.max_bytes = max_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_text);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (is_loopback_url(url)) curl_easy_setopt(h, CURLOPT_PROXY, "");
    const CURLcode rc = curl_easy_perform(h);
    if (sink.too_large) return std::unexpected(fmt::format("resposta maior que {} bytes", max_bytes));
    if (rc != CURLE_OK) return std::unexpected(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    HttpTextAnswer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    return answer;
}

void emit_download_progress(const AppHandle& app, const std::string& platform, uint64_t downloaded,
                            std::optional<uint64_t> total) {
    Json payload;
    to_json(payload, DownloadProgress{platform, downloaded, total});
    (void)app.emit("download-progress", payload);
}

ProgressSink make_progress_sink(AppHandle app, std::string platform) {
    return [app = std::move(app), platform = std::move(platform)](uint64_t downloaded, std::optional<uint64_t> total) {
        emit_download_progress(app, platform, downloaded, total);
    };
}

}  // namespace vexlo
