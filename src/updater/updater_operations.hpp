// The page's four update operations ("plugin:updater|check", "|download",
// "|install", "|download_and_install"), answered the same way by the shell and
// by the command host. A check hands the page a numbered handle of the update
// it found and a download one of the verified file; the handles live in the
// LauncherUpdates state registered on the application handle, for as long as
// the process. The work runs on a thread of its own, never on the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "updater/launcher_updater.hpp"

namespace vexlo::updater {

namespace fs = std::filesystem;

struct LauncherUpdates {
    std::mutex mu;
    uint64_t next_rid = 1;
    std::map<uint64_t, AvailableUpdate> updates;
    std::map<uint64_t, fs::path> downloads;  // verified files, removed once installed
    std::mutex install_mu;                   // one install at a time
};

// Registers an empty LauncherUpdates on the handle (once, at start-up).
void register_launcher_updates(const core::AppHandle& app);

// Called once with the answer: ok and the JSON text of the result, or not ok
// and the error text. It may run on any thread.
using UpdaterReply = std::function<void(bool ok, std::string body)>;

// Whether name is one of the update operations.
bool is_updater_operation(std::string_view name);

// Runs one update operation (is_updater_operation(name)) with its arguments
// (JSON text) and answers through reply, from a worker thread.
void run_updater_operation(const core::AppHandle& app, const std::string& name, const std::string& args_json,
                           UpdaterReply reply);

// After an update that stopped every app could not finish: lets the watchdog
// keep the apps up again.
void lift_update_pause(const core::AppHandle& app);

}  // namespace vexlo::updater
