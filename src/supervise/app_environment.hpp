// What an app's .env must hold before it starts or is installed on this machine:
// the store server's database, secret keys and installation id, and the store
// server's address for the apps that talk to it. Values already present are an
// operator's and stay; only VEXLO_INSTALLATION_ID follows the chosen branch.
// Also here: the one start used by the start command and the watchdog, and the
// loopback client through which the command layer talks to the store server.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "core/records.hpp"
#include "supervise/start.hpp"

namespace vexlo::supervise {

inline constexpr std::string_view kEdgeAppId = "vexlo-edge";
inline constexpr uint16_t kDefaultEdgePort = 8080;
inline constexpr long kEdgeRequestTimeoutMs = 5000;

// The secret keys the store server needs, each 64 lowercase hex digits.
inline constexpr std::array<std::string_view, 3> kEdgeSecretKeys = {"JWT_SECRET", "CUSTOMER_JWT_SECRET",
                                                                    "INTEGRATIONS_SECRET_KEY"};

// Completes the app's .env (vexlo-edge, vexlo-connect, vexlo-frontman; any other
// id succeeds at once). The error is the failing step's core::Error text.
[[nodiscard]] core::Status ensure_app_environment(const core::Paths& paths, std::string_view app,
                                                  const LanProbe& probe = {});

// EDGE_URL for vexlo-connect or vexlo-frontman when the file lacks the key.
[[nodiscard]] core::Status ensure_edge_url(const core::Paths& paths, std::string_view app, const LanProbe& probe = {});

// VEXLO_INSTALLATION_ID of vexlo-edge set to the branch of the settings, when there is one.
[[nodiscard]] core::Status ensure_installation_id(const core::Paths& paths);

// Environment upkeep, then the start; both outcomes go to the launcher log. The
// upkeep (minutes when it provisions the database) runs outside the app's lock;
// check is asked under it just before the spawn. A start the check refused
// writes no log line: nothing was tried.
[[nodiscard]] core::Result<core::RunningProcess> start_app_with_environment(const core::Paths& paths,
                                                                            std::string_view app,
                                                                            const SpawnCheck& check = {},
                                                                            const LanProbe& probe = {});

// "http://127.0.0.1:<PORT of vexlo-edge's .env, else 8080>".
std::string edge_local_url(const core::Paths& paths);

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// A blocking client for the store server on loopback: plain http, no proxy,
// each request limited to 5 seconds in total.
class EdgeHttpClient {
public:
    [[nodiscard]] core::Result<HttpAnswer> get(const std::string& url);
    // POST without a body.
    [[nodiscard]] core::Result<HttpAnswer> post(const std::string& url);

private:
    struct EasyDeleter {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    friend core::Result<EdgeHttpClient> edge_http_client();
    explicit EdgeHttpClient(CURL* easy) : easy_(easy) {}
    [[nodiscard]] core::Result<HttpAnswer> perform(const std::string& url, bool post);
    std::unique_ptr<CURL, EasyDeleter> easy_;
};

[[nodiscard]] core::Result<EdgeHttpClient> edge_http_client();

// One POST without a body to a plain-http loopback url on a fresh connection,
// limited to timeout in total (the install steps' calls to their app). The
// error is the HTTP client's own description.
[[nodiscard]] core::Result<HttpAnswer> loopback_post(const std::string& url, std::chrono::milliseconds timeout);

// The runtime ids in table order: vexlo-postgres, vexlo-node.
std::vector<std::string> runtime_platforms();

}  // namespace vexlo::supervise
