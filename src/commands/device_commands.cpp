// adb_devices, adb_restart, adb_install, install_driver and driver_failed:
// Android devices over USB and the drivers the connector asks for.
#include "commands/device_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <map>

#include "commands/command_table.hpp"
#include "core/launcher_log.hpp"
#include "core/ui_records.hpp"
#include "devices/adb.hpp"
#include "devices/drivers.hpp"
#include "install/artifact_download.hpp"
#include "install/install_activity.hpp"
#include "supervise/local_api_state.hpp"

namespace vexlo::commands {

namespace fs = std::filesystem;

// Runs the page's adb calls and carries driver requests between launcher and page. A request goes
// out as an event holding a package and a target. install_driver and driver_failed take the same
// two texts: the first downloads and installs the package, then settles the job under that pair
// with driver_job_finish, while the second only marks the pair as failed. Arguments are read in a
// prepare step and moved into the body, which runs later and so must own them.
void emit_driver_ensure(const core::AppHandle& app, const std::string& package, const std::string& target) {
    // A sorted map, so the keys come out in alphabetical order whatever is added.
    const std::map<std::string, std::string> payload = {{"package", package}, {"target", target}};
    (void)app.emit(kDriverEnsureEvent, core::Json(payload));
}

namespace {

BodyResult adb_devices_cmd(const core::AppHandle&) {
    auto status = devices::adb_devices();
    if (!status) return std::unexpected(status.error());
    return core::adb_status_to_json(*status);
}

// ok_or keeps only success or failure: a restart that worked answers null.
BodyResult adb_restart_cmd(const core::AppHandle&) { return ok_or(devices::adb_restart()); }

core::Result<Prepared> adb_install(const core::AppHandle& app, const ArgReader& args) {
    // Read before path, so a call missing both is refused for serial.
    auto serial = args.req_string("serial");
    if (!serial) return std::unexpected(serial.error());
    auto path = args.req_string("path");
    if (!path) return std::unexpected(path.error());
    return Prepared{[app, serial = std::move(*serial), path = std::move(*path)]() -> BodyResult {
        // The digest download_artifact proved for the file saved at this path.
        std::optional<std::string> proven;
        // The lookup uses the path text exactly as the page sent it. Without the shared state
        // proven stays empty, and the install call is still made with no digest.
        if (auto verified = app.find_state<install::VerifiedDownloads>()) proven = verified->digest_of(path);
        auto installed = devices::adb_install_apk(serial, fs::path(path), proven);
        // The paths serve only the log line here. If they cannot be resolved the line is skipped
        // and the answer is still that of the install.
        if (auto paths = app.paths()) {
            (void)core::launcher_log(*paths, installed ? fmt::format("adb_install {} ok", path)
                                                       : fmt::format("adb_install {} FALHOU: {}", path,
                                                                     installed.error().text()));
        }
        return ok_or(installed);
    }};
}

// What one install_driver call asks for: package and target name the job to settle, source says
// where the package comes from and what it is checked with.
struct DriverRequest {
    std::string package;
    std::string target;
    install::ArtifactSource source;
};

BodyResult install_driver_body(const core::AppHandle& app, const DriverRequest& req) {
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());
    // The state supplies the drivers folder and is needed to settle the job, so without it the
    // command fails before any download.
    const supervise::LocalApiState* state = supervise::local_api_state();
    if (!state) return core::fail_with("API local do launcher não está de pé");
    (void)core::launcher_log(*paths, fmt::format("install_driver {} {}", req.package, req.target));
    // A driver half-installed when the launcher's own update restarts the
    // program would be left without an answer to the connector.
    auto ticket = install::begin_install_work(app.state<install::InstallActivity>());
    // This return skips the driver_job_finish call further down, so the job is settled as failed
    // here first.
    if (!ticket) {
        devices::driver_job_finish(*state, req.package, req.target, false);
        (void)core::launcher_log(*paths, fmt::format("  driver {} FALHOU: {}", req.package, ticket.error().text()));
        return std::unexpected(ticket.error());
    }
    // No progress events and no cancel: the page shows no bar for drivers.
    install::DownloadHooks hooks;
    hooks.timings = app.setting<install::DownloadTimings>();
    hooks.release_key = app.setting<install::ReleaseKey>();
    auto installed = devices::install_driver_package(state->drivers_root, paths->root / "downloads", req.package,
                                                     req.target, req.source, hooks);
    // Called before the result is examined, so a finished install and a failed one both settle the
    // job, with true or false.
    devices::driver_job_finish(*state, req.package, req.target, installed.has_value());
    if (!installed) {
        (void)core::launcher_log(*paths, fmt::format("  driver {} FALHOU: {}", req.package, installed.error().text()));
        return std::unexpected(installed.error());
    }
    (void)core::launcher_log(*paths, fmt::format("  driver {} instalado em {}", req.package, installed->string()));
    return ok_null();
}

core::Result<Prepared> install_driver(const core::AppHandle& app, const ArgReader& args) {
    DriverRequest req;
    // Each pair joins an argument name to the field it fills, in reading order. With package and
    // url both missing, the loop stops at package and the refusal names that key.
    for (auto [key, field] : {std::pair{"package", &req.package}, std::pair{"target", &req.target},
                              std::pair{"url", &req.source.url}, std::pair{"sha256", &req.source.sha256}}) {
        auto v = args.req_string(key);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    // Optional: a missing key or JSON null leaves the signature empty, but a value that is not a
    // text is still refused.
    auto signature = args.opt_string("signature");
    if (!signature) return std::unexpected(signature.error());
    req.source.signature = std::move(*signature);
    // The pointers used by the loop are no longer needed, so req can move into the body.
    return Prepared{[app, req = std::move(req)]() { return install_driver_body(app, req); }};
}

core::Result<Prepared> driver_failed(const core::AppHandle&, const ArgReader& args) {
    auto package = args.req_string("package");
    if (!package) return std::unexpected(package.error());
    auto target = args.req_string("target");
    if (!target) return std::unexpected(target.error());
    return Prepared{[package = std::move(*package), target = std::move(*target)]() -> BodyResult {
        devices::mark_driver_failed(package, target);
        return ok_null();
    }};
}

// driver_failed is the one entry answered on the calling thread, and its body makes a single call.
// The others reach adb or may wait on a download, so they run as Async.
const std::array<CommandSpec, 5> kCommands = {{
    {"adb_devices", Mode::Async, without_args<adb_devices_cmd>},
    {"adb_install", Mode::Async, adb_install},
    {"adb_restart", Mode::Async, without_args<adb_restart_cmd>},
    {"install_driver", Mode::Async, install_driver},
    {"driver_failed", Mode::Sync, driver_failed},
}};

}  // namespace

std::span<const CommandSpec> device_commands() { return kCommands; }

}  // namespace vexlo::commands
