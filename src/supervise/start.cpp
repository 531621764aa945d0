#include "supervise/start.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs_util.hpp"
#include "core/hex.hpp"
#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "core/poll_backoff.hpp"
#include "core/runtime_table.hpp"
#include "platform/child_process.hpp"
#include "platform/env.hpp"
#include "platform/proc.hpp"
#include "supervise/app_lock.hpp"
#include "supervise/app_logs.hpp"
#include "supervise/app_status.hpp"
#include "supervise/housekeeping.hpp"
#include "supervise/local_api_state.hpp"
#include "supervise/stop.hpp"

namespace vexlo::supervise {

namespace {

namespace fs = std::filesystem;

// Enough of a log to show why a program gave up at once.
constexpr size_t kStartFailureLogLines = 10;

bool is_drive_prefix(std::string_view component) {
    return component.size() >= 2 && component[1] == ':' &&
           ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

core::Result<LaunchPlan> connect_plan(const core::Paths& paths) {
    LaunchPlan plan;
    fs::path release = paths.current_release_dir(kConnectAppId);

    // A manifest that cannot be read at all (missing, no access) means the
    // release predates manifests: the default program runs. One larger than any
    // real manifest is not read, and refused as unreadable.
    auto bytes = core::read_small_file(release / kLaunchManifestFile);
    if (!bytes && bytes.error() == std::errc::file_too_large)
        return core::fail_with(fmt::format("{} ilegível: {}", kLaunchManifestFile,
                                           core::file_read_error(release / kLaunchManifestFile, bytes.error()).text()));
    if (bytes) {
        auto manifest = core::launch_manifest_from_json(*bytes);
        if (!manifest)
            return core::fail_with(fmt::format("{} ilegível: {}", kLaunchManifestFile, manifest.error().text()));
        auto relative = manifest_command_path(manifest->command);
        if (!relative)
            return core::fail_with(
                fmt::format("{}: comando fora da pasta do app: {}", kLaunchManifestFile, manifest->command));
        plan.program = release / *relative;
        plan.args = std::move(manifest->args);
    } else {
        plan.program = release / core::program_file_name(kConnectProgramName);
    }

    std::error_code ec;
    if (!fs::is_regular_file(plan.program, ec))
        return core::fail_with(fmt::format("{} não foi encontrado em {}", plan.program.string(), release.string()));

    plan.env = core::env_file_read(paths.env_file(kConnectAppId));
    if (const LocalApiState* api = local_api_state()) {
        plan.env["VEXLO_LAUNCHER_URL"] = api->url;
        plan.env["VEXLO_LAUNCHER_TOKEN"] = api->token;
    }
    plan.cwd = release;
    return plan;
}

core::Result<LaunchPlan> node_plan(const core::Paths& paths, std::string_view app) {
    const core::RuntimeSpec& node = core::node_runtime();
    if (!core::runtime_installed(paths, node))
        return core::fail_with(fmt::format("{} ainda não foi instalado nesta máquina", node.platform));
    LaunchPlan plan;
    plan.program = paths.runtime_bin(node.dir) / core::program_file_name("node");
    plan.args = {"dist/main"};
    plan.cwd = paths.app_dir(app);
    return plan;
}

// The plan's environment as the spawn takes it. An entry the system cannot
// pass on (legal in a .env file, such as "=x") would make every start fail, and
// the watchdog retry for ever: it is left out, and the log names it.
std::vector<std::pair<std::string, std::string>> child_environment_entries(const core::Paths& paths,
                                                                           std::string_view app,
                                                                           const core::EnvMap& env) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [name, value] : env) {
        if (platform::environment_entry_acceptable(name, value)) {
            entries.emplace_back(name, value);
            continue;
        }
        std::string shown = name;
        for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2))
            shown.replace(at, 1, "\\0");
        (void)core::launcher_log(paths,
                                 fmt::format("start {}: variável de ambiente \"{}\" ignorada: o sistema não aceita "
                                             "esse nome ou valor",
                                             app, shown));
    }
    return entries;
}

}  // namespace

std::optional<fs::path> manifest_command_path(std::string_view command) {
    if (command.find('\\') != std::string_view::npos) return std::nullopt;
    if (command.starts_with('/')) return std::nullopt;
    fs::path out;
    bool first = true;
    size_t pos = 0;
    while (pos <= command.size()) {
        size_t slash = command.find('/', pos);
        if (slash == std::string_view::npos) slash = command.size();
        std::string_view part = command.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty()) continue;
        if (first && (part == "." || is_drive_prefix(part))) return std::nullopt;
        first = false;
        if (part == "..") return std::nullopt;
        if (part == ".") continue;
        out /= std::string(part);
    }
    return out;
}

std::optional<std::string> not_installed_reason(const core::Paths& paths, std::string_view app) {
    if (core::read_release_marker(paths.app_dir(app))) return std::nullopt;
    return fmt::format("{} não está instalado: não há release em {}", app, paths.app_dir(app).string());
}

core::Result<LaunchPlan> build_launch_plan(const core::Paths& paths, std::string_view app) {
    if (app == kConnectAppId) return connect_plan(paths);
    return node_plan(paths, app);
}

core::Result<core::RunningProcess> start_app_process(const core::Paths& paths, std::string_view app,
                                                     const SpawnCheck& check, const LanProbe& probe) {
    auto started = start_app_process_watched(paths, app, check, probe);
    if (!started) return std::unexpected(started.error());
    return std::move(started->process);
}

core::Result<StartedApp> start_app_process_watched(const core::Paths& paths, std::string_view app,
                                                   const SpawnCheck& check, const LanProbe& probe,
                                                   platform::ProcessFamily* spawned) {
    // Ids also come from settings.json (the watchdog's list): none reaches a path unchecked.
    if (auto checked = core::check_app_name(app); !checked) return std::unexpected(checked.error());
    auto lock = lock_app_process(paths, app);
    if (auto running = app_process_status(paths, app, probe)) return StartedApp{*running, nullptr, {}};
    // Without a release the folder has nothing to run (or the remains of a
    // failed first install).
    if (auto reason = not_installed_reason(paths, app)) return core::fail_with(std::move(*reason));

    auto plan = build_launch_plan(paths, app);
    if (!plan) return std::unexpected(plan.error());
    if (check) {
        if (auto may = check(); !may) return std::unexpected(may.error());
    }
    // A process no live record names may still work in the app's folder (its
    // record went with a deleted folder, or names it no more): a second copy
    // would run beside it.
    const fs::path folder = paths.app_dir(app);
    if (auto pid = platform::process_using_folder(folder, platform::FolderUse::program_or_working_dir))
        return core::fail_with(
            fmt::format("não foi possível iniciar {}: o processo {} ainda usa {}", app, *pid, folder.string()));

    fs::path log = paths.app_log(app);
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    auto log_fd = open_fresh_app_log(paths, app);
    if (!log_fd)
        return core::fail_with(
            fmt::format("não foi possível abrir o log de {}: {}", app, core::os_error_text(log_fd.error())));

    platform::SpawnRequest request;
    request.program = plan->program.string();
    request.args = plan->args;
    request.env = child_environment_entries(paths, app, plan->env);
    // The mark of this start's processes, whatever they do with their group and session.
    const std::string mark = core::random_hex(16);
    request.env.emplace_back(platform::kFamilyMarkVariable, mark);
    request.cwd = plan->cwd;
    request.stdin_to = platform::ChildStdio::null_device();
    request.stdout_to = platform::ChildStdio::from_descriptor(log_fd->get());
    request.stderr_to = platform::ChildStdio::same_as_stdout();
    request.new_session = true;
    auto child = platform::spawn_child(request);
    if (!child)
        return core::fail_with(fmt::format("não foi possível iniciar {}: {}", app, core::os_error_text(child.error())));
    // Read before the reaper may collect it: until then even a child that
    // ended at once still shows its start.
    const auto identity = platform::process_identity(static_cast<uint32_t>(child->pid));
    // The app is not waited for, but once it ends it must not stay a zombie
    // (which would keep its pid taken); a reaper thread collects it.
    auto end = platform::reap_in_background(child->pid);
    platform::ProcessFamily family = platform::started_process_family(static_cast<uint32_t>(child->pid), mark);
    if (spawned) *spawned = family;

    core::StoredMarker record{static_cast<uint32_t>(child->pid), core::now_rfc3339(),
                              identity ? std::optional(identity->start_ticks) : std::nullopt,
                              identity ? std::optional(identity->boot_id) : std::nullopt};
    if (auto written = write_process_record(paths, app, record); !written)
        return core::fail_with(
            fmt::format("não foi possível registrar {}: {}", app, core::system_text(written.error())));
    return StartedApp{core::RunningProcess{record.pid, record.startedAt, std::nullopt}, std::move(end),
                      std::move(family)};
}

core::Status watch_fresh_start(const core::Paths& paths, std::string_view app, const StartedApp& started,
                               StartWatch watch) {
    if (!started.child) return {};
    const uint32_t pid = started.process.pid;
    platform::ProcessFamily family = started.family;
    const auto deadline = std::chrono::steady_clock::now() + watch.settle;
    // A release usually listens within some tens of milliseconds, and the
    // update's downtime lasts until it does: the first looks come soon.
    core::PollBackoff poll(watch.poll, std::chrono::milliseconds(1));
    for (;;) {
        if (auto exit = started.child->wait_for(std::chrono::milliseconds(0))) {
            (void)stop_process_family(family);
            std::string text = fmt::format("o processo terminou ao iniciar (código {})", exit->code);
            // What it printed before it ended says why; the log is its alone.
            // Kept on one line: the text goes into one launcher-log entry and
            // one line of the card.
            auto tail = read_app_log_file(paths, app, kStartFailureLogLines);
            if (tail && !tail->empty()) {
                std::string lines = *tail;
                for (size_t at = lines.find('\n'); at != std::string::npos; at = lines.find('\n', at + 3))
                    lines.replace(at, 1, " | ");
                text += fmt::format("; últimas linhas do log: {}", lines);
            }
            return core::fail_with(std::move(text));
        }
        if (!platform::listening_ports(pid).empty()) return {};
        // Its children are known from their first moment on, before a fork
        // and exit leaves them outside the tree.
        platform::refresh_process_family(family);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return {};
        // Wakes at once when the child ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        (void)started.child->wait_for(std::min(poll.next(), left + std::chrono::milliseconds(1)));
    }
}

}  // namespace vexlo::supervise
