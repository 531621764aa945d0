// Starting an installed app as a detached process that outlives the launcher.
// The connector runs from its current release folder as its launch manifest
// says, with its .env entries and the local API's address and token in its
// environment; every other app runs as "node dist/main" in its folder. Each
// start empties the app's log and sends both output streams there; the process
// record written afterwards is all that links the launcher to the app.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/env_file.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "platform/proc.hpp"
#include "supervise/app_status.hpp"

namespace vexlo::supervise {

inline constexpr std::string_view kConnectAppId = "vexlo-connect";
inline constexpr std::string_view kLaunchManifestFile = "vexlo-launch.json";
// The connector's program when its release has no launch manifest (the
// executable suffix of the platform is added).
inline constexpr std::string_view kConnectProgramName = "Vexlo.Connect";

// What one start runs: program, arguments, the environment added on top of the
// launcher's own (applied in ascending order of the names) and the working folder.
struct LaunchPlan {
    std::filesystem::path program;
    std::vector<std::string> args;
    core::EnvMap env;
    std::filesystem::path cwd;
};

// The manifest's command as a path under the release folder: none when it holds
// a backslash, starts with a root or a drive, starts with "." or holds "..".
// "." components inside are dropped (a/./b.exe gives a/b.exe).
std::optional<std::filesystem::path> manifest_command_path(std::string_view command);

// The plan for an app (nothing is started, the log is not touched), or the error text.
[[nodiscard]] core::Result<LaunchPlan> build_launch_plan(const core::Paths& paths, std::string_view app);

// Asked under the app's lock just before the spawn (the app is down and its plan
// is built): an error leaves the app down, its log untouched, and is the start's
// answer. The watchdog asks here whether an install took the app meanwhile.
using SpawnCheck = std::function<core::Status()>;

// Why the app cannot be started: its folder holds no installed release (no
// readable release marker), "{} não está instalado: não há release em {}"
// with the app and its folder. Absent when a release is installed.
std::optional<std::string> not_installed_reason(const core::Paths& paths, std::string_view app);

// Starts the app unless its recorded process runs (then answers that one,
// untouched); refuses an app without an installed release (not_installed_reason). The answer of a fresh start has no
// url yet. The status check, the spawn and the record write run under the app's lock, so concurrent starts give one
// process. Environment entries a process cannot be given (an empty name, one holding "=" or NUL) are left out, each
// with a launcher log line.
[[nodiscard]] core::Result<core::RunningProcess> start_app_process(const core::Paths& paths, std::string_view app,
                                                                   const SpawnCheck& check = {},
                                                                   const LanProbe& probe = {});

// A start as start_app_process does it, with the child it started, whose end
// the launcher learns when it reaps it; no child when the app ran already.
// The family is every process of that start, its own children included
// (empty when the app ran already).
struct StartedApp {
    core::RunningProcess process;
    std::shared_ptr<const platform::ChildEnd> child;
    platform::ProcessFamily family;
};
// *spawned (when given) learns the family as soon as the process exists, also
// when the start then fails (a record that cannot be written leaves it running).
[[nodiscard]] core::Result<StartedApp> start_app_process_watched(const core::Paths& paths, std::string_view app,
                                                                 const SpawnCheck& check = {},
                                                                 const LanProbe& probe = {},
                                                                 platform::ProcessFamily* spawned = nullptr);

// How long a fresh start is watched: until the process listens on a port, or
// still runs once settle has passed; it is looked at every poll.
struct StartWatch {
    std::chrono::milliseconds settle{2000};
    std::chrono::milliseconds poll{20};
};

// A program that dies at once would otherwise count as started, and the app
// would sit stopped with nothing said. The text of a process that ended before
// it settled: "o processo terminou ao iniciar (código {})", then
// "; últimas linhas do log: " and the last lines of its log joined by " | ",
// which tell why. An app that ran already passes at once. A start that fails
// so ends the whole family first: a child that took over (a forking app whose
// first process exits) does not run on untracked.
[[nodiscard]] core::Status watch_fresh_start(const core::Paths& paths, std::string_view app, const StartedApp& started,
                                             StartWatch watch);

}  // namespace vexlo::supervise
