// set_branch, local_state, disk_free_mb, ensure_disk_space, download_folder:
// what this computer is and runs, and the few facts about it the launcher keeps.
#include <fmt/format.h>

#include <array>
#include <system_error>

#include "commands/machine_state_commands.hpp"

#include "commands/command_table.hpp"
#include "core/launcher_log.hpp"
#include "core/machine_info.hpp"
#include "core/settings.hpp"
#include "core/ui_records.hpp"
#include "install/install_journal.hpp"
#include "platform/user_dirs.hpp"
#include "supervise/app_status.hpp"

namespace vexlo::commands {

namespace fs = std::filesystem;

namespace {

// The change is a read, modify and save of the whole settings record, so the lock is taken before
// the load and held until the body returns. Loading before locking would let a parallel command's
// save be overwritten with older values.
core::Result<Prepared> set_branch(const core::AppHandle& app, const ArgReader& args) {
    auto branch = args.req_string("branchId");
    if (!branch) return std::unexpected(branch.error());
    return Prepared{[app, branch = std::move(*branch)]() -> BodyResult {
        auto paths = app.paths();
        if (!paths) return std::unexpected(paths.error());
        auto lock = core::settings_lock(*paths);
        // This load reports an error instead of going on, and the body stops there, so a settings
        // file that could not be read is not replaced by one holding little more than the branch.
        auto s = core::settings_load_for_change(*paths);
        if (!s) return std::unexpected(s.error());
        s->customerCompanyBranchId = branch;
        if (auto r = core::settings_save(*s, *paths); !r) return std::unexpected(r.error());
        return ok_null();
    }};
}

// Builds the page's picture of this computer in one pass: directories first, then the machine id
// under the settings lock, then the installed apps, specs and runtimes. An early failure answers
// with an error, not with a partly filled state.
BodyResult local_state_body(const core::AppHandle& handle) {
    auto paths = handle.paths();
    if (!paths) return std::unexpected(paths.error());
    if (auto r = paths->ensure_base_dirs(); !r) return core::fail_with(base_dirs_error_text(r.error()));

    auto lock = core::settings_lock(*paths);
    // A file that does not read may hold this machine's id: a new one saved
    // over it would make the machine another one for good.
    auto loaded = core::settings_load_for_change(*paths);
    if (!loaded) return std::unexpected(loaded.error());
    core::Settings s = std::move(*loaded);
    // Must be noted before ensure_machine_id runs, since that call works on s itself and
    // afterwards an id that was just made could not be told from a stored one.
    const bool had_id = s.machineId.has_value();
    core::LocalState state;
    state.machineId = core::ensure_machine_id(s);
    // Only a new id causes a write; later calls leave the file alone. If the save fails the whole
    // call fails, so the page does not receive an id that was not kept. The lock covers load and
    // save, so two parallel first calls cannot each store a different id.
    if (!had_id) {
        if (auto r = core::settings_save(s, *paths); !r) return std::unexpected(r.error());
    }
    state.customerCompanyBranchId = s.customerCompanyBranchId;
    // Fetched once and used for every marker in the loop below.
    const auto lan_probe = handle.setting<supervise::LanProbe>();
    for (const core::ReleaseMarker& m : core::installed_app_markers(*paths)) {
        core::InstalledApp app = core::installed_app_from_marker(m);
        app.running = supervise::app_process_status(*paths, m.platform, lan_probe);
        app.interruptedInstall = install::read_interrupted_install(*paths, m.platform);
        state.installed.push_back(std::move(app));
    }
    state.specs = core::machine_specs(paths->root);
    state.runtimes = core::runtime_statuses(*paths);
    return core::local_state_to_json(state);
}

core::Result<Prepared> local_state(const core::AppHandle& app, const ArgReader&) {
    return Prepared{[app] { return local_state_body(app); }};
}

// An unmeasurable disk is not an error here: the optional goes through json_opt as it is.
core::Result<Prepared> disk_free_mb(const core::AppHandle& app, const ArgReader&) {
    return Prepared{[app]() -> BodyResult {
        auto paths = app.paths();
        if (!paths) return std::unexpected(paths.error());
        return ok_json(core::json_opt(core::free_space_mb(paths->root)));
    }};
}

core::Result<Prepared> ensure_disk_space(const core::AppHandle& app, const ArgReader& args) {
    auto needed = args.req_u64("neededBytes");
    if (!needed) return std::unexpected(needed.error());
    return Prepared{[app, needed = *needed]() -> BodyResult {
        auto paths = app.paths();
        if (!paths) return std::unexpected(paths.error());
        // An unmeasurable disk never blocks an install.
        auto free = core::free_space_mb(paths->root);
        if (!free) return ok_null();
        // An empty shortfall means there is room. Otherwise the same text is logged and then
        // answered, and it is moved into the error only after the log call has used it.
        auto shortfall = disk_space_shortfall(needed, *free, paths->root);
        if (!shortfall) return ok_null();
        (void)core::launcher_log(*paths, *shortfall);
        return core::fail_with(std::move(*shortfall));
    }};
}

// Tries the remembered folder, then the system's downloads folder, then the home folder, and fails
// only when all three give nothing. Unavailable launcher paths just skip the first choice. The
// settings are only read here, so no lock is taken.
BodyResult download_folder_body(const core::AppHandle& app) {
    if (auto paths = app.paths()) {
        core::Settings s = core::settings_load(*paths);
        if (s.lastDownloadDir) {
            std::error_code ec;
            // The remembered folder may have been deleted or unplugged since, so it counts only if
            // it is a directory now. With the error_code overload a failed check yields false
            // instead of throwing, and the search moves on.
            if (fs::is_directory(fs::path(*s.lastDownloadDir), ec)) return ok_json(core::Json(*s.lastDownloadDir));
        }
    }
    auto dir = platform::downloads_dir();
    if (!dir) dir = platform::home_dir();
    if (!dir) return core::fail_with("unknown path");
    // to_compact turns bytes that are not UTF-8 into U+FFFD.
    return ok_json(core::Json(dir->string()));
}

core::Result<Prepared> download_folder(const core::AppHandle& app, const ArgReader&) {
    return Prepared{[app] { return download_folder_body(app); }};
}

const std::array<CommandSpec, 5> kCommands = {{
    {"set_branch", Mode::Async, set_branch},
    {"local_state", Mode::Async, local_state},
    {"disk_free_mb", Mode::Async, disk_free_mb},
    {"ensure_disk_space", Mode::Async, ensure_disk_space},
    {"download_folder", Mode::Async, download_folder},
}};

}  // namespace

// The size is converted to megabytes before multiplying. A size that converts to 200 MB needs 200
// * 3 + 500 = 1100 MB, and one that converts to 0 still needs 500.
uint64_t required_install_mb(uint64_t needed_bytes) { return core::mb_from_bytes(needed_bytes) * 3 + 500; }

std::optional<std::string> disk_space_shortfall(uint64_t needed_bytes, uint64_t free_mb, const fs::path& data_root) {
    const uint64_t required = required_install_mb(needed_bytes);
    // Exactly enough is accepted: with 1100 MB required, 1100 free passes and 1099 produces the
    // refusal text.
    if (free_mb >= required) return std::nullopt;
    return fmt::format("espaço insuficiente: a instalação precisa de cerca de {} MB e há {} MB livres em {}", required,
                       free_mb, data_root.string());
}

std::span<const CommandSpec> machine_state_commands() { return kCommands; }

}  // namespace vexlo::commands
