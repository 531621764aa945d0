/*
 * Runs the updater commands of the page, each on a detached thread that answers through a reply
 * callback. check stores an offered update and hands out its rid; download takes that rid and
 * returns a second one for the verified file; install takes both, while download_and_install does
 * the two steps in one call. The tables and the rid counter live in the shared LauncherUpdates
 * under mu, which is held for table work and not during transfers or installs; install_mu admits
 * one install at a time.
 */
#include "updater/updater_operations.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "commands/args.hpp"
#include "core/json.hpp"
#include "install/download.hpp"
#include "install/install_activity.hpp"
#include "supervise/maintenance.hpp"

namespace vexlo::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCheck = "plugin:updater|check";
constexpr std::string_view kDownload = "plugin:updater|download";
constexpr std::string_view kInstall = "plugin:updater|install";
constexpr std::string_view kDownloadAndInstall = "plugin:updater|download_and_install";

using Outcome = core::Result<core::Json>;

// Missing notes or date are sent as null, so the keys are present in every answer. The url and the
// signature stay out of it: later steps find them again through the rid.
core::Json update_json(uint64_t rid, const AvailableUpdate& u) {
    core::Json j = core::Json::object();
    j["rid"] = rid;
    j["version"] = u.version;
    j["currentVersion"] = u.current_version;
    j["body"] = u.notes ? core::Json(*u.notes) : core::Json(nullptr);
    j["date"] = u.pub_date ? core::Json(*u.pub_date) : core::Json(nullptr);
    return j;
}

// Returns a copy, so the lock is gone before the long work starts. The entry stays in the table,
// and a failed download can be tried again with the same rid.
core::Result<AvailableUpdate> find_update(LauncherUpdates& state, uint64_t rid) {
    std::lock_guard lk(state.mu);
    auto it = state.updates.find(rid);
    if (it == state.updates.end()) return core::fail_with(fmt::format("atualização desconhecida: {}", rid));
    return it->second;
}

// Takes the verified file out of the table: it is installed at most once.
core::Result<fs::path> take_download(LauncherUpdates& state, uint64_t rid) {
    std::lock_guard lk(state.mu);
    auto it = state.downloads.find(rid);
    if (it == state.downloads.end()) return core::fail_with(fmt::format("download desconhecido: {}", rid));
    fs::path file = std::move(it->second);
    state.downloads.erase(it);
    return file;
}

Outcome check(LauncherUpdates& state) {
    auto settings = updater_settings();
    if (!settings) return std::unexpected(settings.error());
    auto found = check_for_update(*settings);
    if (!found) return std::unexpected(found.error());
    if (!*found) return core::Json(nullptr);
    // Locked after the network request, so a slow check does not hold up the other operations.
    std::lock_guard lk(state.mu);
    const uint64_t rid = state.next_rid++;
    // Built before the next line moves the update into the table; in the other order its strings
    // would already be gone.
    core::Json answer = update_json(rid, **found);
    state.updates.emplace(rid, std::move(**found));
    return answer;
}

// Keeps the settings the file was downloaded with, so download_and_install installs with the same
// target and key.
struct Fetched {
    UpdaterSettings settings;
    AvailableUpdate update;
    fs::path file;
};

// The update ends by replacing the program and restarting it: none of its
// steps runs beside an install, which the restart would cut.
core::Result<install::ActivityTicket> begin_step(const core::AppHandle& app) {
    return install::begin_update_step(app.state<install::InstallActivity>());
}

// Downloads and verifies the update the argument "rid" names.
core::Result<Fetched> fetch(const core::AppHandle& app, const commands::ArgReader& args, LauncherUpdates& state) {
    auto rid = args.req_u64("rid");
    if (!rid) return std::unexpected(rid.error());
    auto settings = updater_settings();
    if (!settings) return std::unexpected(settings.error());
    auto update = find_update(state, *rid);
    if (!update) return std::unexpected(update.error());
    // The ticket lives until this function returns, which covers the whole download. install_file
    // then takes a ticket of its own.
    auto step = begin_step(app);
    if (!step) return std::unexpected(step.error());
    settings->download_timings = app.setting<install::DownloadTimings>();
    auto file = download_update(*settings, *update);
    if (!file) return std::unexpected(file.error());
    return Fetched{std::move(*settings), std::move(*update), std::move(*file)};
}

// Installs a verified file and removes it, whatever the outcome. A failed
// install comes after the page stopped every app: the pause is lifted so the
// watchdog brings them back. Once the program is replaced, no install may
// start before the restart.
core::Status install_file(const core::AppHandle& app, const UpdaterSettings& settings, const AvailableUpdate& update,
                          LauncherUpdates& state, const fs::path& file) {
    // A second install is turned away at once instead of waiting. It removes its own file but
    // leaves the pause alone, because the install holding the lock is still at work.
    std::unique_lock busy(state.install_mu, std::try_to_lock);
    if (!busy.owns_lock()) {
        discard_update_file(file);
        return core::fail_with("já existe uma atualização do launcher em andamento");
    }
    auto step = begin_step(app);
    if (!step) {
        discard_update_file(file);
        lift_update_pause(app);
        return std::unexpected(step.error());
    }
    auto installed = install_update(settings, update, file);
    discard_update_file(file);
    if (!installed) {
        lift_update_pause(app);
        return installed;
    }
    // busy and step are both still held here, so the mark is set before another install can get
    // in.
    install::mark_program_replaced(*app.state<install::InstallActivity>());
    return installed;
}

// The file enters the table once it is verified. From then on its rid is the way to it, and
// take_download hands it out a single time.
Outcome download(const core::AppHandle& app, const commands::ArgReader& args, LauncherUpdates& state) {
    auto fetched = fetch(app, args, state);
    if (!fetched) return std::unexpected(fetched.error());
    std::lock_guard lk(state.mu);
    const uint64_t bytes_rid = state.next_rid++;
    state.downloads.emplace(bytes_rid, std::move(fetched->file));
    return core::Json{{"rid", bytes_rid}};
}

Outcome install(const core::AppHandle& app, const commands::ArgReader& args, LauncherUpdates& state) {
    auto update_rid = args.req_u64("updateRid");
    if (!update_rid) return std::unexpected(update_rid.error());
    auto bytes_rid = args.req_u64("bytesRid");
    if (!bytes_rid) return std::unexpected(bytes_rid.error());
    // Looked up before the file is taken, so an unknown updateRid leaves the download in the table
    // for another try.
    auto update = find_update(state, *update_rid);
    if (!update) return std::unexpected(update.error());
    // From here this call owns the file: each way out must remove it, either directly or through
    // install_file.
    auto file = take_download(state, *bytes_rid);
    if (!file) return std::unexpected(file.error());
    auto settings = updater_settings();
    if (!settings) {
        discard_update_file(*file);
        lift_update_pause(app);
        return std::unexpected(settings.error());
    }
    if (auto done = install_file(app, *settings, *update, state, *file); !done) return std::unexpected(done.error());
    return core::Json(nullptr);
}

// The file never enters the downloads table; it passes straight from fetch to install_file, which
// removes it.
Outcome download_and_install(const core::AppHandle& app, const commands::ArgReader& args, LauncherUpdates& state) {
    auto fetched = fetch(app, args, state);
    if (!fetched) return std::unexpected(fetched.error());
    if (auto done = install_file(app, fetched->settings, fetched->update, state, fetched->file); !done)
        return std::unexpected(done.error());
    return core::Json(nullptr);
}

// Any name other than the first three falls through to download_and_install, so callers must ask
// is_updater_operation first.
Outcome run(const core::AppHandle& app, const std::string& name, const std::string& args_json) {
    auto state = app.state<LauncherUpdates>();
    const commands::ArgReader args(name, commands::Payload{args_json, false});
    if (name == kCheck) return check(*state);
    if (name == kDownload) return download(app, args, *state);
    if (name == kInstall) return install(app, args, *state);
    return download_and_install(app, args, *state);
}

}  // namespace

// Must come before the first operation, since run looks this object up in the app.
void register_launcher_updates(const core::AppHandle& app) { app.manage(std::make_shared<LauncherUpdates>()); }

bool is_updater_operation(std::string_view name) {
    return name == kCheck || name == kDownload || name == kInstall || name == kDownloadAndInstall;
}

void run_updater_operation(const core::AppHandle& app, const std::string& name, const std::string& args_json,
                           UpdaterReply reply) {
    // Shared because two places may need the callback: the worker, and the handler below when no
    // thread can be started.
    auto shared_reply = std::make_shared<UpdaterReply>(std::move(reply));
    // Captures copies, since the detached thread outlives this call and the caller's strings.
    auto work = [app, name, args_json, shared_reply] {
        Outcome outcome;
        // An exception leaving a thread's function would end the whole process, so it becomes a
        // failed outcome and the page still gets its answer.
        try {
            outcome = run(app, name, args_json);
        } catch (const std::exception& e) {
            outcome = core::fail_with(fmt::format("falha inesperada na atualização: {}", e.what()));
        }
        // Runs on the worker thread, so the callback must not assume the caller's thread. Success
        // carries compact JSON, failure plain text.
        if (outcome) (*shared_reply)(true, core::to_compact(*outcome));
        else (*shared_reply)(false, outcome.error().text());
    };
    // std::thread throws system_error when the system refuses a thread. The work has not run then,
    // so this reply is the only one.
    try {
        std::thread(work).detach();
    } catch (const std::system_error& e) {
        (*shared_reply)(false, fmt::format("falha ao iniciar a atualização: {}", e.what()));
    }
}

void lift_update_pause(const core::AppHandle& app) {
    try {
        supervise::maintenance_resume(*app.state<supervise::Maintenance>());
    } catch (const std::logic_error&) {
        // No Maintenance registered: nothing is paused.
    }
}

}  // namespace vexlo::updater
