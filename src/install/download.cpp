#include "install/download.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/ui_records.hpp"
#include "core/url.hpp"
#include "platform/file.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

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
        std::deque<DownloadMessage> dropped;
        {
            std::lock_guard lk(mu_);
            receiver_gone_ = true;
            dropped.swap(queue_);
        }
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

// The buffers of one download's chunks. The worker fills one buffer from
// many small writes of the HTTP client and hands it over whole; the file
// writer and the digests share it, and the last of them to let go gives it
// back here for the next chunk, so a download allocates a handful of buffers
// once instead of one per piece. How many chunks are in flight is bounded by
// the channel and by whoever keeps chunks, not here: taking never waits.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    // Spare buffers kept for reuse: enough for a consumer lagging a whole window behind.
    static constexpr size_t kKept = kChunkLagWindow + 8;
    using Buffer = std::unique_ptr<std::vector<char>>;

    // An empty buffer with room for kDownloadChunk bytes.
    Buffer take() {
        {
            std::lock_guard lk(mu_);
            if (!spare_.empty()) {
                Buffer b = std::move(spare_.back());
                spare_.pop_back();
                b->clear();
                return b;
            }
        }
        auto b = std::make_unique<std::vector<char>>();
        b->reserve(kDownloadChunk);
        return b;
    }
    // Shares a filled buffer; it comes back when the last copy is dropped.
    DownloadChunk lend(Buffer filled) {
        return DownloadChunk(filled.release(), [pool = shared_from_this()](const std::vector<char>* b) {
            pool->give_back(Buffer(const_cast<std::vector<char>*>(b)));
        });
    }

private:
    void give_back(Buffer b) {
        std::lock_guard lk(mu_);
        if (spare_.size() < kKept) spare_.push_back(std::move(b));
    }

    std::mutex mu_;
    std::vector<Buffer> spare_;
};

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

// Holds every request of a transfer (the first and each redirect) to its
// policy. curl asks it once the connection stands, before anything is sent.
struct UrlGuard {
    CURL* curl = nullptr;
    UrlPolicy policy = UrlPolicy::Any;
    std::string first_url;
    std::string refused;  // the address turned away, if any
};

bool is_loopback_ip(std::string_view ip) { return ip.starts_with("127.") || ip == "::1"; }

bool is_plain_http(std::string_view url) {
    constexpr std::string_view kHttp = "http://";
    return url.size() >= kHttp.size() && std::ranges::equal(url.substr(0, kHttp.size()), kHttp, {}, [](char c) {
               return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           });
}

// NOLINTNEXTLINE(readability-non-const-parameter): libcurl's callback type takes char*.
int on_prerequest(void* user, char* conn_primary_ip, char*, int, int) {
    auto& g = *static_cast<UrlGuard*>(user);
    char* effective = nullptr;
    curl_easy_getinfo(g.curl, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string_view url = effective ? effective : "";
    // A name that reads as this machine must also have reached it.
    const bool ip_ok = !is_plain_http(url) || (conn_primary_ip && is_loopback_ip(conn_primary_ip));
    if (url_allowed(g.policy, g.first_url, url) && ip_ok) return CURL_PREREQFUNC_OK;
    g.refused = url;
    return CURL_PREREQFUNC_ABORT;
}

// Sets the guard on a client about to fetch url; guard must outlive the transfer.
void apply_url_policy(CURL* h, UrlGuard& guard, UrlPolicy policy, const std::string& url) {
    guard.curl = h;
    guard.policy = policy;
    guard.first_url = url;
    if (policy == UrlPolicy::Any) return;
    // From https, curl itself follows no redirect to anything else.
    if (!is_plain_http(url)) curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &guard);
}

core::Error too_large_error(uint64_t max_bytes) {
    return core::Error::step_failed("extract", fmt::format("download maior que o limite de {} bytes", max_bytes));
}

// State of the worker while curl runs: what it has handed over so far.
struct WorkerState {
    UrlGuard guard;
    uint64_t max_bytes = 0;  // 0: no bound
    CURL* curl = nullptr;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<BufferPool> pool;
    BufferPool::Buffer filling;       // body bytes not yet handed over
    bool head_decided = false;        // Head sent, or the status refused
    bool stopped = false;             // the receiver is gone or the End was already sent
    bool block_has_location = false;  // the header block being read names a Location
};

// Decides on the response once its head is complete: a 2xx status sends Head,
// anything else sends the End with the refusal.
bool decide_head(WorkerState& st) {
    st.head_decided = true;
    long code = 0;
    curl_easy_getinfo(st.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
        st.channel->send(download_message::End{core::fail(
            core::Error::step_failed("extract", fmt::format("download respondeu {}", status_with_reason(code))))});
        st.stopped = true;
        return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(st.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> total;
    if (length >= 0) total = static_cast<uint64_t>(length);
    if (st.max_bytes != 0 && total && *total > st.max_bytes) {
        st.channel->send(download_message::End{core::fail(too_large_error(st.max_bytes))});
        st.stopped = true;
        return false;
    }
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

// Hands over the bytes gathered so far, if any.
bool hand_over(WorkerState& st) {
    if (!st.filling || st.filling->empty()) return true;
    if (!st.channel->send(download_message::Data{st.pool->lend(std::move(st.filling))})) {
        st.stopped = true;
        return false;
    }
    return true;
}

// curl passes the bytes of one read in pieces of at most CURL_MAX_WRITE_SIZE
// (16 KiB). They are gathered into a whole buffer, handed over when full or
// when curl has passed on everything it has read (perform_handing_over), so
// a chunk costs one hand-over and one write, not one per piece.
size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto& st = *static_cast<WorkerState*>(user);
    const size_t n = size * nmemb;
    if (st.stopped) return 0;
    if (!st.head_decided && !decide_head(st)) return 0;
    if (n == 0) return 0;
    for (size_t done = 0; done < n;) {
        if (!st.filling) st.filling = st.pool->take();
        const size_t take = std::min(n - done, kDownloadChunk - st.filling->size());
        st.filling->insert(st.filling->end(), data + done, data + done + take);
        done += take;
        if (st.filling->size() == kDownloadChunk && !hand_over(st)) return 0;
    }
    return n;
}

// Runs the transfer as curl_easy_perform would, but gets control back after
// each pass over the connection, when every byte read so far has reached
// on_body: the bytes gathered are handed over then, so none waits on the next read.
CURLcode perform_handing_over(WorkerState& st) {
    struct MultiDeleter {
        void operator()(CURLM* m) const { curl_multi_cleanup(m); }
    };
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), st.curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    for (int running = 1; running;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            rc = CURLE_RECV_ERROR;
            break;
        }
        if (!st.stopped) hand_over(st);
        if (running && curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
            rc = CURLE_RECV_ERROR;
            break;
        }
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == st.curl) rc = m->data.result;
    curl_multi_remove_handle(multi.get(), st.curl);
    return rc;
}

void download_worker(CurlPtr client, std::string url, std::shared_ptr<Channel> channel,
                     std::shared_ptr<BufferPool> pool, UrlPolicy urls, uint64_t max_bytes) {
    WorkerState st;
    st.curl = client.get();
    st.max_bytes = max_bytes;
    apply_url_policy(st.curl, st.guard, urls, url);
    st.channel = channel;
    st.pool = std::move(pool);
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

    const CURLcode rc = perform_handing_over(st);
    st.filling.reset();
    if (!st.stopped) {
        if (rc == CURLE_OK) {
            // An empty body never reached the body callback.
            if (st.head_decided || decide_head(st)) channel->send(download_message::End{core::Status{}});
        } else {
            std::string text = !st.guard.refused.empty() ? refused_url_text(st.guard.refused)
                               : errbuf[0]               ? std::string(errbuf)
                                                         : std::string(curl_easy_strerror(rc));
            if (st.head_decided)
                channel->send(download_message::End{core::fail(core::Error::io_message(std::move(text)))});
            else channel->send(download_message::End{core::fail(network_error_text(text))});
        }
    }
    channel->close_sender();
}

// A blocking client with the connect and read time-outs the rest of the system
// relies on; only http and https, redirects followed up to a limit.
core::Result<CurlPtr> build_client() {
    ensure_curl_global();
    CurlPtr c(curl_easy_init());
    if (!c) return core::fail(network_error_text("não foi possível criar o cliente HTTP"));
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
    if (!ok) return core::fail(network_error_text("configuração do cliente HTTP recusada"));
    return c;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

core::Error network_error_text(std::string_view client_error) {
    return core::Error::step_failed("extract", fmt::format("falha de rede: {}", client_error));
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

core::Status download_to_file(const std::string& url, const fs::path& path, const DownloadHooks& hooks) {
    return download_to_file(url, path, hooks, ChunkSink{});
}

core::Status download_to_file(const std::string& url, const fs::path& path, const DownloadHooks& hooks,
                              const ChunkSink& chunks) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return core::fail(core::Error::io(ec));
    }
    auto client = build_client();
    if (!client) return core::fail(client.error());

    auto channel = std::make_shared<Channel>();
    try {
        std::thread(download_worker, std::move(*client), url, channel, std::make_shared<BufferPool>(), hooks.urls,
                    hooks.max_bytes)
            .detach();
    } catch (const std::system_error& e) {
        return core::fail(core::Error::io(e.code()));
    }
    // Dropping the receiver tells a worker still running to stop at its next send.
    struct ReceiverGuard {
        Channel& c;
        ~ReceiverGuard() { c.close_receiver(); }
    } guard{*channel};

    const DownloadTimings timings = hooks.timings;
    std::optional<platform::FileHandle> file;
    const platform::FileHandle* out = hooks.into;  // where the bytes go once the head came
    std::optional<uint64_t> total;
    uint64_t downloaded = 0;
    std::chrono::milliseconds waited{0};
    auto abandon = [&](core::Error e) -> core::Status {
        file.reset();
        remove_quietly(path);
        return core::fail(std::move(e));
    };

    for (;;) {
        if (is_cancelled(hooks.cancel)) return abandon(core::Error::cancelled());
        DownloadMessage msg;
        switch (channel->receive(timings.poll, msg)) {
            case Channel::Recv::Timeout:
                waited += timings.poll;
                if (waited >= timings.stall_limit)
                    return abandon(core::Error::step_failed("extract", "download parado: a rede não responde"));
                continue;
            case Channel::Recv::Closed: return abandon(core::Error::step_failed("extract", "download interrompido"));
            case Channel::Recv::Message: break;
        }
        if (auto* head = std::get_if<download_message::Head>(&msg)) {
            total = head->total;
            if (!hooks.into) {
                file.reset();
                auto opened = platform::open_write(path);
                if (!opened) return core::fail(core::Error::io(opened.error()));
                file = std::move(*opened);
                out = &*file;
            }
            waited = std::chrono::milliseconds{0};
        } else if (auto* data = std::get_if<download_message::Data>(&msg)) {
            if (!out) throw std::logic_error("Head chega antes de Data");
            const std::vector<char>& bytes = *data->bytes;
            if (hooks.max_bytes != 0 && bytes.size() > hooks.max_bytes - downloaded)
                return abandon(too_large_error(hooks.max_bytes));
            if (auto ec = platform::write_at(*out, std::string_view(bytes.data(), bytes.size()), downloaded)) {
                file.reset();
                return core::fail(core::Error::io(ec));
            }
            downloaded += bytes.size();
            if (chunks) chunks(data->bytes);
            data->bytes.reset();
            if (hooks.progress) hooks.progress(downloaded, total);
            waited = std::chrono::milliseconds{0};
        } else {
            auto& end = std::get<download_message::End>(msg);
            if (!end.result) return abandon(end.result.error());
            if (!out) throw std::logic_error("End chega depois de Head");
            if (!file) return {};  // the caller's file stays open for it
            const std::error_code ec = file->close();
            file.reset();
            if (ec) return core::fail(core::Error::io(ec));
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

bool url_allowed(UrlPolicy policy, std::string_view first_url, std::string_view url) {
    if (policy == UrlPolicy::Any) return true;
    constexpr std::string_view kHttps = "https://";
    const bool https =
        url.size() >= kHttps.size() && std::ranges::equal(url.substr(0, kHttps.size()), kHttps, {}, [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
    if (https) return true;
    return core::is_loopback_http_url(url) && core::is_loopback_http_url(first_url);
}

std::string refused_url_text(std::string_view url) { return fmt::format("endereço recusado (só https): {}", url); }

core::Result<HttpTextAnswer> http_get_text(const std::string& url, size_t max_bytes,
                                           std::chrono::milliseconds time_limit, UrlPolicy urls) {
    auto client = build_client();
    if (!client) return core::fail_with(client.error().second());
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
    UrlGuard guard;
    apply_url_policy(h, guard, urls, url);
    const CURLcode rc = curl_easy_perform(h);
    if (!guard.refused.empty()) return core::fail_with(refused_url_text(guard.refused));
    if (sink.too_large) return core::fail_with(fmt::format("resposta maior que {} bytes", max_bytes));
    if (rc != CURLE_OK) return core::fail_with(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    HttpTextAnswer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    return answer;
}

void emit_download_progress(const core::AppHandle& app, const std::string& platform, uint64_t downloaded,
                            std::optional<uint64_t> total) {
    core::Json payload;
    to_json(payload, core::DownloadProgress{platform, downloaded, total});
    (void)app.emit("download-progress", payload);
}

ProgressSink make_progress_sink(core::AppHandle app, std::string platform) {
    return [app = std::move(app), platform = std::move(platform)](uint64_t downloaded, std::optional<uint64_t> total) {
        emit_download_progress(app, platform, downloaded, total);
    };
}

}  // namespace vexlo::install
