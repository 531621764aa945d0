#include "devices/local_api.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <semaphore>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "devices/drivers.hpp"
#include "devices/text_words.hpp"
#include "platform/file.hpp"

namespace vexlo {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<size_t> g_active{0};
std::atomic<size_t> g_peak{0};
std::atomic<uint64_t> g_accepted{0};

// Counts one connection being served for the life of the object.
class ActiveConnection {
public:
    ActiveConnection() {
        size_t now = g_active.fetch_add(1) + 1;
        size_t peak = g_peak.load();
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
    }
    ~ActiveConnection() { g_active.fetch_sub(1); }
    ActiveConnection(const ActiveConnection&) = delete;
    ActiveConnection& operator=(const ActiveConnection&) = delete;
};

// The text of the header block with every invalid UTF-8 sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        unsigned c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t n;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c == 0xE0) { n = 2; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) n = 2;
        else if (c == 0xED) { n = 2; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) n = 2;
        else if (c == 0xF0) { n = 3; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) n = 3;
        else if (c == 0xF4) { n = 3; hi = 0x8F; }
        else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // The longest valid prefix of a broken sequence becomes one replacement character.
        size_t k = 1;
        for (; k <= n && i + k < s.size(); ++k) {
            unsigned b = p[i + k];
            unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == n + 1) {
            out.append(s.substr(i, n + 1));
            i += n + 1;
        } else {
            out += "\xEF\xBF\xBD";
            i += k;
        }
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct ParsedHead {
    std::string method;
    std::string path;
    std::string authorization;
    uint64_t content_length = 0;
};

ParsedHead parse_head(std::string_view raw) {
    std::string text = decode_utf8_lossy(raw);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    for (;;) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    ParsedHead head;
    auto words = split_ascii_words(lines.front());
    if (words.size() > 0) head.method = std::string(words[0]);
    if (words.size() > 1) head.path = std::string(words[1]);
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = ascii_lower(trim_unicode_whitespace(lines[i].substr(0, colon)));
        std::string value = trim_unicode_whitespace(lines[i].substr(colon + 1));
        if (name == "authorization") head.authorization = std::move(value);
        else if (name == "content-length") head.content_length = parse_content_length(value);
    }
    return head;
}

// Equal lengths are compared over every byte, so the time taken does not tell
// where the first difference lies.
bool token_matches(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

std::string response(int status, std::string_view key, std::string_view value) {
    Json body = Json::object();
    body[std::string(key)] = std::string(value);
    std::string b = to_compact(body);
    return fmt::format(
        "HTTP/1.1 {} X\r\ncontent-type: application/json\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
        status, b.size(), b);
}

// Serves connections until the process ends. A slot of the semaphore is taken
// before accepting, so at most max_connections are served at once while later
// clients wait in the listener's backlog.
void accept_loop(platform::Socket listener, const LocalApiState* state, LocalApiLimits limits) {
    auto slots = std::make_shared<std::counting_semaphore<>>(static_cast<std::ptrdiff_t>(limits.max_connections));
    for (;;) {
        slots->acquire();
        auto conn = platform::accept_connection(listener);
        if (!conn) {
            slots->release();
            std::this_thread::sleep_for(limits.accept_backoff);
            continue;
        }
        g_accepted.fetch_add(1);
        try {
            std::thread([slots, state, limits, c = std::move(*conn)]() mutable {
                {
                    ActiveConnection counted;
                    (void)handle_local_api_request(*state, std::move(c), limits);
                }
                slots->release();
            }).detach();
        } catch (const std::system_error&) {
            // No thread for this connection: it is closed without a reply.
            slots->release();
        }
    }
}

}  // namespace

uint64_t parse_content_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return 0;
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return std::min(n, kLocalApiMaxContentLength);
}

std::error_code handle_local_api_request(const LocalApiState& state, platform::Socket conn,
                                         const LocalApiLimits& limits) {
    const auto whole_deadline = Clock::now() + limits.request_time_limit;
    auto read_deadline = [&] { return std::min(Clock::now() + limits.read_timeout, whole_deadline); };

    std::string buf;
    char scratch[4096];
    size_t head_end = std::string::npos;
    for (;;) {
        auto n = platform::recv_some(conn, std::span<char>(scratch, sizeof scratch), read_deadline());
        if (!n) return n.error();
        if (*n == 0) return std::make_error_code(std::errc::connection_aborted);
        buf.append(scratch, *n);
        if (buf.size() > kLocalApiMaxHeaderBytes) return std::make_error_code(std::errc::message_size);
        if (buf.size() < 4) continue;
        head_end = buf.find("\r\n\r\n");
        if (head_end != std::string::npos) break;
    }

    ParsedHead head = parse_head(std::string_view(buf).substr(0, head_end));
    std::string body = buf.substr(head_end + 4);
    while (body.size() < head.content_length) {
        auto n = platform::recv_some(conn, std::span<char>(scratch, sizeof scratch), read_deadline());
        if (!n) return n.error();
        if (*n == 0) break;
        body.append(scratch, *n);
    }

    std::string answer;
    if (!token_matches(head.authorization, "Bearer " + state.token)) {
        answer = response(401, "error", "token inválido");
    } else if (head.method != "POST" || head.path != "/drivers/ensure") {
        answer = response(404, "error", "rota desconhecida");
    } else {
        auto req = ensure_from_json(body);
        if (!req || !parse_driver_id(req->package, req->target)) {
            answer = response(400, "error", "package (id@versão) e target inválidos");
        } else {
            answer = response(200, "status", driver_job_ensure(state, req->package, req->target));
        }
    }
    // The answer gets its own bound: the driver-job callback may have taken a
    // while, and a client that never reads must still not hold its slot for ever.
    return platform::send_all(conn, answer, Clock::now() + limits.read_timeout);
}

LocalApiConnectionCounts local_api_connection_counts() {
    return {g_active.load(), g_peak.load(), g_accepted.load()};
}

std::expected<void, std::string> start_local_api(const fs::path& data_dir, fs::path drivers_root, OnEnsure on_ensure,
                                                 const LocalApiLimits& limits) {
    auto listener = platform::listen_loopback(0);
    if (!listener) return std::unexpected(os_error_text(listener.error()));
    auto port = platform::local_port(*listener);
    if (!port) return std::unexpected(os_error_text(port.error()));
    std::string token = random_hex(32);
    std::string url = fmt::format("http://127.0.0.1:{}", *port);

    // Claimed before local-api.json is written, so of two starts only one writes it.
    auto claim = claim_local_api_state();
    if (!claim) return std::unexpected(claim.error());

    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    Json file = Json::object();
    file["token"] = token;
    file["url"] = url;
    // The token is a credential: owner-only, created or truncated in place.
    if (auto wec = platform::write_file(data_dir / "local-api.json", to_pretty(file), {.owner_only = true}))
        return std::unexpected(os_error_text(wec));

    // The thread starts before the state is published, so a refused thread leaves
    // the state unset; it waits for the published state before serving.
    auto published = std::make_shared<std::promise<const LocalApiState*>>();
    try {
        std::thread([l = std::move(*listener), f = published->get_future(), limits]() mutable {
            accept_loop(std::move(l), f.get(), limits);
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(os_error_text(e.code()));
    }
    const LocalApiState& state =
        std::move(*claim).publish(std::move(url), std::move(token), std::move(drivers_root), std::move(on_ensure));
    published->set_value(&state);
    return {};
}

}  // namespace vexlo
