#include "supervise/connect_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/poll_backoff.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/proc.hpp"

namespace vexlo::supervise {

namespace {

constexpr long kRequestTimeoutMs = 3000;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A client for one loopback request: plain http only, no proxy (a proxy set in
// the environment must not see the connector's token), no redirects, and the
// whole request bounded by the time limit.
Easy loopback_client(const std::string& url, std::string* body) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Easy c(curl_easy_init());
    if (!c) return c;
    bool ok = curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
              curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*") == CURLE_OK &&
              curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, kRequestTimeoutMs) == CURLE_OK &&
              curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK &&
              curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, body) == CURLE_OK;
    if (!ok) c.reset();
    return c;
}

// The status of a completed exchange, or 0 when the request failed.
long perform(CURL* c) {
    if (curl_easy_perform(c) != CURLE_OK) return 0;
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
    return status;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// A header value may hold tabs but no other control character and no DEL:
// anything else would end the header (or the request) early.
bool fits_header(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// One of the connector's files, read only when its folder and the file itself
// are this user's own and neither is a link: another account that made or
// linked the folder first would choose where the administrator token goes.
std::optional<std::string> read_connector_file(const core::Paths& paths, const std::string& name) {
    auto folder = platform::open_own_dir(paths.connect_dir());
    if (!folder) return std::nullopt;
    auto bytes = platform::read_own_file_at(*folder, name, core::kMaxSmallFileBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<uint16_t> port_from_local_api_json(const core::Paths& paths) {
    auto text = read_connector_file(paths, "local-api.json");
    if (!text) return std::nullopt;
    auto doc = core::parse_json_strict(*text);
    if (!doc || !doc->root.is_object()) return std::nullopt;
    auto it = doc->root.find("port");
    if (it == doc->root.end()) return std::nullopt;
    // Only a plain integer: 8080.5, 8e3, "8080" and the like do not count.
    if (!it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v >= 1 && v <= 65535) return static_cast<uint16_t>(v);
        return std::nullopt;
    }
    auto v = it->get<int64_t>();
    if (v >= 1 && v <= 65535) return static_cast<uint16_t>(v);
    return std::nullopt;
}

// The connector's process and port, for the look at the connection the token
// is about to go out on.
struct ConnectorCheck {
    uint32_t pid = 0;
    uint16_t port = 0;
    std::chrono::steady_clock::time_point deadline;
};

// Runs once the connection stands and before a byte of the request is written:
// the request goes out only when the connection's server end is one of the
// connector's own sockets. A look at who listens, taken before connecting,
// does not hold until the connection is made: another local user's listener
// can take the port in between. A connection the connector has not accepted
// yet is looked at again until the request's time is up.
int only_to_the_connector(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
    const auto& check = *static_cast<const ConnectorCheck*>(user);
    if (std::string_view(primary_ip) != "127.0.0.1" || std::string_view(local_ip) != "127.0.0.1" ||
        primary_port != check.port || local_port <= 0 || local_port > 65535)
        return CURL_PREREQFUNC_ABORT;
    core::PollBackoff backoff(std::chrono::milliseconds(50), std::chrono::milliseconds(1));
    for (;;) {
        switch (platform::loopback_connection_server(check.pid, static_cast<uint16_t>(local_port), check.port)) {
            case platform::ConnectionServer::of_pid: return CURL_PREREQFUNC_OK;
            case platform::ConnectionServer::not_accepted: break;
            case platform::ConnectionServer::elsewhere:
            case platform::ConnectionServer::unknown: return CURL_PREREQFUNC_ABORT;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= check.deadline) return CURL_PREREQFUNC_ABORT;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(backoff.next(), check.deadline - now));
    }
}

uint16_t connect_port(const core::Paths& paths) {
    return port_from_local_api_json(paths).value_or(kDefaultConnectPort);
}

std::string base_url_of(uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

}  // namespace

std::string connect_base_url(const core::Paths& paths) { return base_url_of(connect_port(paths)); }

HealthAnswer connect_health_answer(const core::Paths& paths) {
    std::string body;
    Easy c = loopback_client(connect_base_url(paths) + "/health", &body);
    if (!c) return {};
    if (curl_easy_setopt(c.get(), CURLOPT_HTTPGET, 1L) != CURLE_OK) return {};
    HealthAnswer answer{.status = perform(c.get())};
    if (!is_success(answer.status)) return answer;
    if (auto health = core::health_from_json(body)) answer.health = *health;
    return answer;
}

std::optional<core::Health> connect_health_probe(const core::Paths& paths) {
    return connect_health_answer(paths).health;
}

bool connect_admin_shutdown(const core::Paths& paths, uint32_t connector_pid) {
    // The port is read once: the one checked is the one the token goes to.
    const uint16_t port = connect_port(paths);
    if (!platform::loopback_port_served_only_by(connector_pid, port)) return false;
    std::string url = base_url_of(port) + "/admin/shutdown";
    auto raw = read_connector_file(paths, "admin.token");
    if (!raw || !platform::is_valid_utf8(*raw)) return false;  // the token is text
    std::string token = core::trim_unicode_whitespace(*raw);
    std::string authorization = fmt::format("Authorization: Bearer {}", token);
    if (!fits_header(authorization)) return false;

    const ConnectorCheck check{connector_pid, port,
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs)};
    std::string body;
    Easy c = loopback_client(url, &body);
    if (!c) return false;
    if (curl_easy_setopt(c.get(), CURLOPT_PREREQFUNCTION, only_to_the_connector) != CURLE_OK ||
        curl_easy_setopt(c.get(), CURLOPT_PREREQDATA, &check) != CURLE_OK)
        return false;
    Slist headers(curl_slist_append(nullptr, authorization.c_str()));
    if (!headers) return false;
    // A bodiless POST: no form content type is claimed for it.
    if (!curl_slist_append(headers.get(), "Content-Type:")) return false;
    bool ok = curl_easy_setopt(c.get(), CURLOPT_POST, 1L) == CURLE_OK &&
              curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, "") == CURLE_OK &&
              curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, 0L) == CURLE_OK &&
              curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    if (!ok) return false;
    return is_success(perform(c.get()));
}

}  // namespace vexlo::supervise
