// install_release, install_runtime, download_artifact, connect_update_gate,
// cancel_install, runtime_target, runtime_platforms: the command layer around
// the install pipeline's long works, their cancel flags and progress events.
#include <fmt/format.h>

#include <array>

#include "commands/command_table.hpp"
#include "install/artifact_download.hpp"
#include "install/cancel_flags.hpp"
#include "install/connect_update_gate.hpp"
#include "install/install_activity.hpp"
#include "install/install_release.hpp"
#include "install/plan.hpp"
#include "install/runtimes.hpp"
#include "platform/env.hpp"
#include "supervise/app_environment.hpp"

namespace vexlo::commands {

namespace {

// The arguments are read here, while the work waits in the returned body, so a malformed request
// is answered before a ticket is taken. The second function matters only when an exception escapes
// the body: run_command then passes it the panic text, and the error answer names the app.
core::Result<Prepared> install_release_cmd(const core::AppHandle& app, const ArgReader& args) {
    auto request =
        args.req_record("request", [](const core::Json& v) { return install::install_request_from_json(v); });
    if (!request) return std::unexpected(request.error());
    // Copied before request is moved into the body, because the failure text still needs the id
    // once the install has consumed the request. For id x, an exception "boom" in task 7 is
    // answered as: instalação de x interrompida: task 7 panicked with message "boom".
    std::string id = request->plan.app;
    // The work registers the cancel flag itself, once the app is known to be
    // free: a refused second install must not take over the running one's flag.
    return Prepared{
        [app, request = std::move(*request)]() mutable -> BodyResult {
            // The ticket is a local of the body, so it stays in scope for the whole install and
            // goes when the body returns. A refusal ends the call before install_release is
            // reached.
            auto ticket = install::begin_install_work(app.state<install::InstallActivity>());
            if (!ticket) return std::unexpected(ticket.error());
            // Moving out of the capture is why this lambda is mutable, and it makes the body good
            // for one run only; run_command calls it once per prepared command.
            auto outcome = install::install_release(app, std::move(request));
            if (!outcome) return std::unexpected(outcome.error());
            return install::install_outcome_to_json(*outcome);
        },
        [id](const std::string& text) { return fmt::format("instalação de {} interrompida: {}", id, text); },
    };
}

// platform is read before request, so when both are bad the answer carries the platform error. The
// body passes its captures on without moving them, and the failure prefix carries no name, so
// nothing has to be copied out beforehand as in install_release_cmd.
core::Result<Prepared> install_runtime_cmd(const core::AppHandle& app, const ArgReader& args) {
    auto platform = args.req_string("platform");
    if (!platform) return std::unexpected(platform.error());
    auto request =
        args.req_record("request", [](const core::Json& v) { return install::runtime_request_from_json(v); });
    if (!request) return std::unexpected(request.error());
    // The body registers the cancel flag itself, once it holds the runtime's
    // maintenance entry: a refused second install must not take the running one's flag.
    return Prepared{
        [app, platform = std::move(*platform), request = std::move(*request)]() -> BodyResult {
            auto ticket = install::begin_install_work(app.state<install::InstallActivity>());
            if (!ticket) return std::unexpected(ticket.error());
            return ok_or(install::install_runtime(app, platform, request));
        },
        [](const std::string& text) { return fmt::format("instalação interrompida: {}", text); },
    };
}

core::Result<Prepared> download_artifact_cmd(const core::AppHandle& app, const ArgReader& args) {
    auto request =
        args.req_record("request", [](const core::Json& v) { return install::artifact_request_from_json(v); });
    if (!request) return std::unexpected(request.error());
    // Taken before request is moved below; the failure text keeps its own copy, independent of the
    // body.
    std::string platform = request->platform;
    // The flag is registered once the download may start: a refused one must
    // not take over the flag of a download of the same platform.
    return Prepared{
        [app, request = std::move(*request)]() -> BodyResult {
            auto ticket = install::begin_install_work(app.state<install::InstallActivity>());
            if (!ticket) return std::unexpected(ticket.error());
            // The key is the request's platform, and cancel_install passes its own platform
            // argument to trigger_cancel_flag, so the page must use the same string in both calls.
            // The flag has to exist before the download starts, since download_artifact receives
            // it as an argument.
            install::CancelFlag flag =
                install::register_cancel_flag(*app.state<install::CancelFlags>(), request.platform);
            auto saved = install::download_artifact(app, request, flag);
            if (!saved) return std::unexpected(saved.error());
            return core::downloaded_artifact_to_json(*saved);
        },
        [platform](const std::string& text) { return fmt::format("download de {} interrompido: {}", platform, text); },
    };
}

// Both values are optional arguments and are handed on as read, leaving the decision to
// connect_update_decision. No failure wrapper is given, so an exception from the body is answered
// with the bare panic text.
core::Result<Prepared> connect_update_gate(const core::AppHandle& app, const ArgReader& args) {
    auto installed = args.opt_string("installed");
    if (!installed) return std::unexpected(installed.error());
    auto latest = args.opt_string("latest");
    if (!latest) return std::unexpected(latest.error());
    return Prepared{[app, installed = std::move(*installed), latest = std::move(*latest)]() -> BodyResult {
        auto paths = app.paths();
        if (!paths) return std::unexpected(paths.error());
        return core::connect_update_decision_to_json(install::connect_update_decision(*paths, installed, latest));
    }};
}

// Listed as Sync, so the flag is triggered on the calling thread before invoke_handler returns; a
// cancel does not need a worker while the installs occupy theirs.
core::Result<Prepared> cancel_install(const core::AppHandle& app, const ArgReader& args) {
    auto platform = args.req_string("platform");
    if (!platform) return std::unexpected(platform.error());
    return Prepared{
        [app, platform = std::move(*platform)]() { return ok_or(install::trigger_cancel_flag(app, platform)); }};
}

BodyResult runtime_target(const core::AppHandle&) { return ok_json(core::Json(std::string(platform::runtime_target))); }

BodyResult runtime_platforms_cmd(const core::AppHandle&) { return ok_json(core::Json(supervise::runtime_platforms())); }

// The mode decides the thread: Async bodies run on a pool worker and may block, while a Sync body
// holds up the caller until it returns. Names are compared exactly, and the first match across all
// families wins, so a name must not repeat in another table.
const std::array<CommandSpec, 7> kCommands = {{
    {"install_release", Mode::Async, install_release_cmd},
    {"install_runtime", Mode::Async, install_runtime_cmd},
    {"download_artifact", Mode::Async, download_artifact_cmd},
    {"connect_update_gate", Mode::Async, connect_update_gate},
    {"cancel_install", Mode::Sync, cancel_install},
    {"runtime_target", Mode::Sync, without_args<runtime_target>},
    {"runtime_platforms", Mode::Sync, without_args<runtime_platforms_cmd>},
}};

}  // namespace

// The span views a table with static lifetime. That matters because find_command returns a pointer
// into it, which async tasks keep after invoke_handler has returned.
std::span<const CommandSpec> install_commands() { return kCommands; }

}  // namespace vexlo::commands
