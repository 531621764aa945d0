#include "devices/local_api.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "devices/drivers.hpp"
#include "devices/local_api_server.hpp"
#include "devices/text_words.hpp"
#include "platform/file.hpp"

namespace vexlo::devices {

namespace fs = std::filesystem;

namespace {

// The process's one server, once started (kept where leak checkers look).
std::atomic<LocalApiServer*> g_server{nullptr};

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
        // One branch per row of the table of well-formed UTF-8 lead bytes, so rows
        // with the same length stay apart as the table has them.
        // NOLINTBEGIN(bugprone-branch-clone)
        if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c == 0xE0) {
            n = 2;
            lo = 0xA0;
        } else if (c >= 0xE1 && c <= 0xEC) n = 2;
        else if (c == 0xED) {
            n = 2;
            hi = 0x9F;
        } else if (c >= 0xEE && c <= 0xEF) n = 2;
        else if (c == 0xF0) {
            n = 3;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) n = 3;
        else if (c == 0xF4) {
            n = 3;
            hi = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // NOLINTEND(bugprone-branch-clone)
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

// Whether name, with its ASCII letters lowered, is lower_name.
bool ascii_lower_equals(std::string_view name, std::string_view lower_name) {
    if (name.size() != lower_name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_name[i]) return false;
    }
    return true;
}

void parse_head(std::string_view raw, LocalApiRequest& head) {
    // A head in plain ASCII, as the connector sends it, reads the same once
    // decoded, and its Unicode white space is the ASCII blanks: it is read in
    // place. Anything else is decoded first.
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string decoded;
    if (!ascii) decoded = decode_utf8_lossy(raw);
    const std::string_view text = ascii ? raw : std::string_view(decoded);
    std::string trimmed;  // the decoded form's trimmed text
    auto trim = [&](std::string_view part) -> std::string_view {
        if (ascii) return trim_ascii_blank(part);
        trimmed = core::trim_unicode_whitespace(part);
        return trimmed;
    };

    std::string_view rest = text;
    bool first = true;
    for (;;) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            // The request line: its first two words.
            first = false;
            auto words = split_ascii_words(line);
            if (!words.empty()) head.method = std::string(words[0]);
            if (words.size() > 1) head.path = std::string(words[1]);
        } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            const std::string name(trim(line.substr(0, colon)));
            if (ascii_lower_equals(name, "authorization"))
                head.authorization = std::string(trim(line.substr(colon + 1)));
            else if (ascii_lower_equals(name, "content-length"))
                head.content_length = parse_content_length(trim(line.substr(colon + 1)));
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
}

// Equal lengths are compared over every byte, so the time taken does not tell
// where the first difference lies.
bool token_matches(std::string_view presented, std::string_view token) {
    constexpr std::string_view kScheme = "Bearer ";
    if (presented.size() != kScheme.size() + token.size()) return false;
    const int scheme = CRYPTO_memcmp(presented.data(), kScheme.data(), kScheme.size());
    const int rest = CRYPTO_memcmp(presented.data() + kScheme.size(), token.data(), token.size());
    return (scheme | rest) == 0;
}

std::string response(int status, std::string_view key, std::string_view value) {
    core::Json body = core::Json::object();
    body[std::string(key)] = std::string(value);
    std::string b = core::to_compact(body);
    return fmt::format(
        "HTTP/1.1 {} X\r\ncontent-type: application/json\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", status,
        b.size(), b);
}

// Every answer but an unexpected status is one of these, made once.
struct Answers {
    std::string bad_token = response(401, "error", "token inválido");
    std::string unknown_route = response(404, "error", "rota desconhecida");
    std::string bad_body = response(400, "error", "package (id@versão) e target inválidos");
    std::string ready = response(200, "status", "ready");
    std::string downloading = response(200, "status", "downloading");
    std::string failed = response(200, "status", "failed");
};
const Answers& answers() {
    static const Answers made;
    return made;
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

LocalApiRequestReader::Step LocalApiRequestReader::feed(std::string_view bytes) {
    if (head_complete()) {
        request_.body.append(bytes);
    } else {
        buf_.append(bytes);
        // Tested on everything received so far, before the search.
        if (buf_.size() > kLocalApiMaxHeaderBytes) return Step::refused;
        if (buf_.size() < 4) return Step::more;
        // Only the new bytes (and the three before them) can complete the marker.
        size_t from = buf_.size() - bytes.size();
        from = from >= 3 ? from - 3 : 0;
        size_t end = buf_.find("\r\n\r\n", from);
        if (end == std::string::npos) return Step::more;
        head_end_ = end;
        parse_head(std::string_view(buf_).substr(0, end), request_);
        request_.body = buf_.substr(end + 4);
        std::string().swap(buf_);
    }
    return request_.body.size() < request_.content_length ? Step::more : Step::complete;
}

LocalApiRequestReader::Step LocalApiRequestReader::end_of_stream() {
    // A short body is what arrived; a missing header block gets no answer.
    return head_complete() ? Step::complete : Step::refused;
}

std::string answer_local_api_request(const supervise::LocalApiState& state, const LocalApiRequest& request) {
    const Answers& a = answers();
    if (!token_matches(request.authorization, state.token)) return a.bad_token;
    if (request.method != "POST" || request.path != "/drivers/ensure") return a.unknown_route;
    auto req = core::ensure_from_json(request.body);
    if (!req || !parse_driver_id(req->package, req->target)) return a.bad_body;
    const std::string status = driver_job_ensure(state, req->package, req->target);
    if (status == "ready") return a.ready;
    if (status == "downloading") return a.downloading;
    if (status == "failed") return a.failed;
    return response(200, "status", status);
}

core::Status start_local_api(const fs::path& data_dir, fs::path drivers_root, supervise::OnEnsure on_ensure,
                             const LocalApiLimits& limits) {
    auto listener = platform::listen_loopback(0);
    if (!listener) return core::fail_with(core::os_error_text(listener.error()));
    auto port = platform::local_port(*listener);
    if (!port) return core::fail_with(core::os_error_text(port.error()));
    std::string token = core::random_hex(32);
    std::string url = fmt::format("http://127.0.0.1:{}", *port);

    // Claimed before local-api.json is written, so of two starts only one writes it.
    auto claim = supervise::claim_local_api_state();
    if (!claim) return std::unexpected(claim.error());

    // The system's text of a failure, or why the folder is not this user's own.
    if (auto st = core::claim_private_folder(data_dir); !st) return core::fail_with(st.error().first());
    core::Json file = core::Json::object();
    file["token"] = token;
    file["url"] = url;
    // The token is a credential: owner-only, created or truncated in place.
    if (auto wec = platform::write_file(data_dir / "local-api.json", core::to_pretty(file), {.owner_only = true}))
        return core::fail_with(core::os_error_text(wec));

    // The threads start before the state is published, so a refused thread leaves
    // the state unset; they wait for the published state before taking connections.
    auto server = LocalApiServer::start(std::move(*listener), limits);
    if (!server) return core::fail_with(core::os_error_text(server.error()));
    // The callback reaches the user interface and may block: the server learns
    // when an answer is inside it, so another loop takes new connections meanwhile.
    if (on_ensure) {
        on_ensure = [srv = server->get(), ensure = std::move(on_ensure)](const std::string& package,
                                                                         const std::string& target) {
            LocalApiServer::BlockingCall blocking(*srv);
            ensure(package, target);
        };
    }
    const supervise::LocalApiState& state =
        std::move(*claim).publish(std::move(url), std::move(token), std::move(drivers_root), std::move(on_ensure));
    // Serves until the process ends: never stopped, so never destroyed (a
    // destructor at exit would wait for requests still being answered).
    LocalApiServer* running = server->release();
    g_server.store(running);
    running->serve(state);
    return {};
}

}  // namespace vexlo::devices
