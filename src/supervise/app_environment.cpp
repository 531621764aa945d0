/*
 * Fills in an app's .env, starts the app, and makes http calls to apps on loopback. A start runs
 * ensure_app_environment first, which picks the upkeep by app id, and reaches start_app_process
 * only when that succeeded. Each upkeep step adds to the same .env file and returns the first
 * error, so a failed start can leave earlier steps done, and the next start goes on from there.
 * The http half shares one routine, perform_loopback, between a client that keeps its curl handle
 * and a one-off POST.
 */
#include "supervise/app_environment.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/env_file.hpp"
#include "core/hex.hpp"
#include "core/launcher_log.hpp"
#include "core/runtime_table.hpp"
#include "core/settings.hpp"
#include "supervise/app_status.hpp"
#include "supervise/db_provision.hpp"
#include "supervise/local_postgres.hpp"
#include "supervise/start.hpp"

namespace vexlo::supervise {

namespace fs = std::filesystem;

namespace {

// The logger's result is dropped on purpose, so a log that cannot be written never fails a start.
void log_line(const core::Paths& paths, std::string_view message) { (void)core::launcher_log(paths, message); }

core::Status ensure_edge_environment(const core::Paths& paths) {
    const fs::path env = paths.env_file(kEdgeAppId);

    // A file that holds a DATABASE_URL but does not read would look like one
    // without: provisioning would give the role a new password, and the URL
    // write would then be refused, leaving the stored URL dead.
    if (auto readable = core::env_file_check_readable(env); !readable) return std::unexpected(readable.error());
    if (core::env_file_has_key(env, "DATABASE_URL")) {
        if (auto ok = ensure_local_database_running(paths); !ok) return std::unexpected(ok.error());
    } else {
        if (auto port = provision_local_database(paths, kEdgeAppId); !port) return std::unexpected(port.error());
    }

    // An empty secret is as good as none: the server would start with an empty key.
    const core::EnvMap current = core::env_file_read(env);
    // Only missing or empty keys are collected, so secrets in use keep their value. With
    // JWT_SECRET set, CUSTOMER_JWT_SECRET empty and INTEGRATIONS_SECRET_KEY absent, two new
    // secrets go to the file in one write.
    core::EnvMap secrets;
    for (std::string_view key : kEdgeSecretKeys) {
        auto it = current.find(std::string(key));
        if (it == current.end() || it->second.empty()) secrets.emplace(key, core::random_hex(32));
    }
    if (!secrets.empty()) {
        if (auto ok = core::env_file_upsert(env, secrets); !ok) return std::unexpected(ok.error());
    }

    return ensure_installation_id(paths);
}

}  // namespace

core::Status ensure_installation_id(const core::Paths& paths) {
    core::Settings settings = core::settings_load(paths);
    // Without a chosen branch the file is not touched, so an id written earlier stays.
    if (!settings.customerCompanyBranchId) return {};
    auto ok = core::env_file_upsert(paths.env_file(kEdgeAppId),
                                    core::EnvMap{{"VEXLO_INSTALLATION_ID", *settings.customerCompanyBranchId}});
    if (!ok) return std::unexpected(ok.error());
    return {};
}

core::Status ensure_edge_url(const core::Paths& paths, std::string_view app, const LanProbe& probe) {
    const fs::path env = paths.env_file(app);
    if (core::env_file_has_key(env, "EDGE_URL")) return {};
    // The address asked for is the store server's, while the file written is that of the app named
    // by the caller.
    auto url = app_url(paths, kEdgeAppId, probe);
    // No address counts as success, so a machine without a network can still start the app. The
    // key stays absent, and the next start tries again.
    if (!url) {
        log_line(paths, "ensure_edge_url: sem endereço de rede — EDGE_URL fica para o operador");
        return {};
    }
    if (auto ok = core::env_file_upsert(env, core::EnvMap{{"EDGE_URL", *url}}); !ok) return std::unexpected(ok.error());
    log_line(paths, fmt::format("ensure_edge_url: EDGE_URL={}", *url));
    return {};
}

core::Status ensure_app_environment(const core::Paths& paths, std::string_view app, const LanProbe& probe) {
    if (app == kEdgeAppId) return ensure_edge_environment(paths);
    if (app == "vexlo-connect" || app == "vexlo-frontman") return ensure_edge_url(paths, app, probe);
    return {};
}

core::Result<core::RunningProcess> start_app_with_environment(const core::Paths& paths, std::string_view app,
                                                              const SpawnCheck& check, const LanProbe& probe) {
    if (auto ok = ensure_app_environment(paths, app, probe); !ok) {
        log_line(paths, fmt::format("start {} FALHOU ao preparar o ambiente: {}", app, ok.error().text()));
        return std::unexpected(ok.error());
    }
    // Tells a refusal by check from other failures, since both come back as an error. If check
    // says no, refused becomes true and nothing is logged; if check agrees and the spawn then
    // fails, or the start fails before asking, it stays false and the failure is logged. The
    // wrapper holds references to locals, so it must not be called after this function returns. An
    // absent check stays absent, so the wrapper never calls an empty one.
    bool refused = false;
    SpawnCheck noted;
    if (check) {
        noted = [&]() -> core::Status {
            auto may = check();
            refused = !may;
            return may;
        };
    }
    auto started = start_app_process(paths, app, noted, probe);
    if (!started) {
        if (!refused) log_line(paths, fmt::format("start {} FALHOU: {}", app, started.error().text()));
        return std::unexpected(started.error());
    }
    log_line(paths, fmt::format("start {} ok (pid {})", app, started->pid));
    return started;
}

std::string edge_local_url(const core::Paths& paths) {
    const core::EnvMap env = core::env_file_read(paths.env_file(kEdgeAppId));
    uint16_t port = kDefaultEdgePort;
    if (auto it = env.find("PORT"); it != env.end()) {
        if (auto parsed = parse_u16_decimal(core::trim_unicode_whitespace(it->second))) port = *parsed;
    }
    return fmt::format("http://127.0.0.1:{}", port);
}

namespace {

// libcurl may call this several times per answer, with data that has no terminating zero.
// Returning any other count than the one received would abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

CURL* new_easy_handle() {
    static std::once_flag global_init;
    // Threads may ask for their first handle at the same time, and call_once makes the others wait
    // until the global setup is done.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_easy_init();
}

std::unexpected<core::Error> easy_init_failed() { return core::fail_with(curl_easy_strerror(CURLE_FAILED_INIT)); }

// Plain http only, never through a proxy, no redirects, the whole request within timeout.
core::Result<HttpAnswer> perform_loopback(CURL* c, const std::string& url, bool post,
                                          std::chrono::milliseconds timeout) {
    // Reset clears the options of the previous request, among them the pointers to that call's
    // answer and header list, which are gone by now. Open connections survive it, so a kept handle
    // can reuse them.
    curl_easy_reset(c);
    HttpAnswer answer;
    CURLcode rc = CURLE_OK;
    // The first refused option stops the later ones and the request itself. Nothing is sent with,
    // say, the protocol or proxy restriction missing.
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    set(CURLOPT_WRITEFUNCTION, collect_body);
    set(CURLOPT_WRITEDATA, &answer.body);
    // A bodiless POST claims no content type: the client would otherwise add
    // a form type for a body that is not there.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    // A header name with nothing after the colon tells libcurl to leave that header out. libcurl
    // does not copy the list, so headers must live until the request has ended.
    if (post) {
        headers.reset(curl_slist_append(nullptr, "Content-Type:"));
        if (!headers) return easy_init_failed();
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, "");
        set(CURLOPT_POSTFIELDSIZE, 0L);
        set(CURLOPT_HTTPHEADER, headers.get());
    }
    if (rc == CURLE_OK) rc = curl_easy_perform(c);
    if (rc == CURLE_OK) rc = curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    // Only transport failures are errors here. A 404 or 500 comes back as a normal answer, and
    // callers must look at status.
    if (rc != CURLE_OK) return core::fail_with(std::string(curl_easy_strerror(rc)));
    return answer;
}

}  // namespace

// The constructor is private, so a client is only made here, after the null check. It owns its
// handle, which libcurl does not allow two threads to use at once.
core::Result<EdgeHttpClient> edge_http_client() {
    CURL* easy = new_easy_handle();
    if (!easy) return easy_init_failed();
    return EdgeHttpClient(easy);
}

core::Result<HttpAnswer> EdgeHttpClient::get(const std::string& url) { return perform(url, false); }
core::Result<HttpAnswer> EdgeHttpClient::post(const std::string& url) { return perform(url, true); }

core::Result<HttpAnswer> EdgeHttpClient::perform(const std::string& url, bool post) {
    return perform_loopback(easy_.get(), url, post, std::chrono::milliseconds(kEdgeRequestTimeoutMs));
}

core::Result<HttpAnswer> loopback_post(const std::string& url, std::chrono::milliseconds timeout) {
    CURL* easy = new_easy_handle();
    if (!easy) return easy_init_failed();
    auto answer = perform_loopback(easy, url, true, timeout);
    curl_easy_cleanup(easy);
    return answer;
}

std::vector<std::string> runtime_platforms() {
    std::vector<std::string> ids;
    for (const auto& runtime : core::runtime_table()) ids.emplace_back(runtime.platform);
    return ids;
}

}  // namespace vexlo::supervise
