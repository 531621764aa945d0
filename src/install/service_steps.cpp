/*
 * Carries out a plan's backup, stop, start and health check against a running app, each failure
 * becoming a step_failed error that names its step. Backup and health check find the app through
 * the port its live process listens on; stop and start work through process supervision. Both
 * health checks run the same loop: ask, judge, remember the last answer, test the deadline, sleep.
 * Nothing is kept between calls, so whoever runs the plan decides the order of the steps.
 */
#include "install/service_steps.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/deadline.hpp"
#include "core/json.hpp"
#include "core/poll_backoff.hpp"
#include "core/url.hpp"
#include "install/download.hpp"
#include "supervise/app_environment.hpp"
#include "supervise/app_status.hpp"
#include "supervise/connect_client.hpp"
#include "supervise/start.hpp"
#include "supervise/stop.hpp"

namespace vexlo::install {

namespace {

// Both ends count: 200 and 299 pass, while a redirect such as 302 or a status of 0 does not.
bool is_success(long status) { return status >= 200 && status <= 299; }

// What the connector's last answer was, for the failure text: an answer that
// came is named, never taken for silence.
std::string connect_health_failure(const std::optional<supervise::HealthAnswer>& last, uint64_t timeout_ms) {
    const std::string_view app = supervise::kConnectAppId;
    // The tests go from no answer, to a bad status, to an unreadable body, to a readable status
    // that was not "ok". The order matters: the last line reads last->health, which is known to be
    // set only after the test before it.
    if (!last) return fmt::format("{} não respondeu ao /health em {} ms", app, timeout_ms);
    if (!is_success(last->status))
        return fmt::format("{} respondeu {} ao /health em {} ms", app, status_with_reason(last->status), timeout_ms);
    if (!last->health) return fmt::format("{} respondeu ao /health sem um status legível em {} ms", app, timeout_ms);
    return fmt::format("{} respondeu ao /health com status \"{}\" em {} ms", app, last->health->status, timeout_ms);
}

core::Status connect_healthcheck(const core::Paths& paths, uint64_t timeout_ms, std::chrono::milliseconds health_poll) {
    core::PollBackoff poll(health_poll);
    // Fixed once before the loop, so time spent waiting for slow answers counts against timeout_ms
    // as well as the sleeps.
    const auto deadline = core::deadline_after(std::chrono::steady_clock::now(), timeout_ms);
    std::optional<supervise::HealthAnswer> last;
    for (;;) {
        auto answer = supervise::connect_health_answer(paths);
        if (answer.health && answer.health->status == "ok") return {};
        // Status 0 stands for no answer and leaves the earlier one in place: a 503 followed by
        // silence is still reported as the 503.
        if (answer.status != 0) last = std::move(answer);
        // Tested after the attempt, so a timeout of 0 still asks once. The sleep is not cut to the
        // time left, so one last attempt may begin after the deadline.
        if (std::chrono::steady_clock::now() >= deadline)
            return core::fail(core::Error::step_failed("healthcheck", connect_health_failure(last, timeout_ms)));
        std::this_thread::sleep_for(poll.next());
    }
}

}  // namespace

core::Result<uint16_t> app_port(const InstallContext& ctx, std::string_view app) {
    if (auto port = supervise::app_listening_port(ctx.paths, app)) return *port;
    return core::fail(
        core::Error::step_failed("porta_local", fmt::format("{} não está escutando em porta nenhuma", app)));
}

core::Result<std::string> effect_backup(const InstallContext& ctx, std::string_view app) {
    auto port = app_port(ctx, app);
    if (!port) return core::fail(port.error());
    auto answer = supervise::loopback_post(fmt::format("http://127.0.0.1:{}/backups/run", *port),
                                           ctx.service_timings.backup_timeout);
    if (!answer)
        return core::fail(core::Error::step_failed("backup", fmt::format("{}: {}", app, answer.error().text())));
    // The status is judged before the body is parsed, so an error page is reported by its status
    // and not as broken JSON.
    if (!is_success(answer->status))
        return core::fail(
            core::Error::step_failed("backup", fmt::format("o app respondeu {}", status_with_reason(answer->status))));
    auto doc = core::parse_json_strict(answer->body);
    if (!doc) return core::fail(core::Error::step_failed("backup", doc.error().text()));
    const core::Json& root = doc->root;
    // Strict JSON may still be an array or a bare value. That, a missing backupId and one that is
    // a number, such as 42, all end in the same failure below.
    if (root.is_object()) {
        auto it = root.find("backupId");
        if (it != root.end() && it->is_string()) return it->get<std::string>();
    }
    return core::fail(core::Error::step_failed("backup", "resposta sem backupId"));
}

core::Status effect_stop(const core::Paths& paths, std::string_view service, const supervise::StopTimings& timings) {
    // The recorded process is stopped first, then whatever else uses the folder. Each call gets
    // the full timings, so their waits can add up.
    auto stopped = supervise::stop_app_and_wait(paths, service, timings);
    if (!stopped) return core::fail(core::Error::step_failed("stop", stopped.error().text()));
    // What still works in the folder though no record names it goes too: the
    // start step would find it there and refuse.
    auto strays = supervise::stop_processes_using_app_folder(paths, service, timings);
    if (!strays) return core::fail(core::Error::step_failed("stop", strays.error().text()));
    return {};
}

core::Status effect_start(const core::Paths& paths, std::string_view service, const supervise::StartWatch& watch,
                          platform::ProcessFamily* started_family) {
    // started_family goes to the start call itself, not filled in after the watch, so a release
    // that fails the watch below is still known to the caller for its rollback.
    auto started = supervise::start_app_process_watched(paths, service, {}, {}, started_family);
    if (!started) return core::fail(core::Error::step_failed("start", started.error().text()));
    // A release that dies at once must fail its plan, not install "succeeded".
    if (auto settled = supervise::watch_fresh_start(paths, service, *started, watch); !settled)
        return core::fail(core::Error::step_failed("start", settled.error().text()));
    return {};
}

std::string healthcheck_target(std::string_view url, std::optional<uint16_t> port) {
    const auto sep = url.find("://");
    if (!port || sep == std::string_view::npos) return std::string(url);
    const std::string_view scheme = url.substr(0, sep);
    const std::string_view after = url.substr(sep + 3);
    const std::string_view authority = core::authority_of(after);
    // The length of the authority marks where the path begins, so authority_of has to return the
    // leading part of after.
    return fmt::format("{}://{}:{}{}", scheme, core::host_of(authority), *port, after.substr(authority.size()));
}

core::Status effect_healthcheck(const InstallContext& ctx, std::string_view app, std::string_view url,
                                uint64_t timeout_ms) {
    // The connector is judged by the status in its health body, not by a 2xx alone, and url plays
    // no part in its check.
    if (app == supervise::kConnectAppId)
        return connect_healthcheck(ctx.paths, timeout_ms, ctx.service_timings.health_poll);
    // One client serves all attempts. Failing to create it ends the step at once, since polling
    // could not mend that.
    auto client = supervise::edge_http_client();
    if (!client) return core::fail(core::Error::step_failed("healthcheck", client.error().text()));
    // A started release usually answers within milliseconds: look again soon, then less often.
    core::PollBackoff poll(ctx.service_timings.health_poll);
    const auto deadline = core::deadline_after(std::chrono::steady_clock::now(), timeout_ms);
    // The last answer that came, with the url that gave it: an app that answers
    // 503 is not reported as silent.
    std::optional<std::pair<std::string, long>> last_answer;
    for (;;) {
        // Looked up in every attempt: an app that comes up on another port is followed.
        const std::string target = healthcheck_target(url, supervise::app_listening_port(ctx.paths, app));
        // No connection and a status outside 2xx both lead to another attempt, as either may be
        // seen while the app is still coming up.
        auto answer = client->get(target);
        if (answer && is_success(answer->status)) return {};
        if (answer) last_answer.emplace(target, answer->status);
        // As in the connector's loop, the deadline is tested after an attempt, so at least one
        // request is made whatever timeout_ms is.
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string message = last_answer ? fmt::format("{} respondeu {} em {} ms", last_answer->first,
                                                            status_with_reason(last_answer->second), timeout_ms)
                                              : fmt::format("{} não respondeu em {} ms", target, timeout_ms);
            return core::fail(core::Error::step_failed("healthcheck", std::move(message)));
        }
        std::this_thread::sleep_for(poll.next());
    }
}

}  // namespace vexlo::install
