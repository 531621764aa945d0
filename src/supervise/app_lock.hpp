// One app, one process. Starts and stops of an app come from several threads at
// once (the start command, the watchdog, install steps, stop_all_apps), and each
// is a look at the process record followed by an act on it: two starts that both
// see the app down would spawn two processes, and a stop that ends after a
// restart would delete the new process's record. So a start (status, spawn,
// record write) and a stop (signals, wait, record removal) each run whole under
// the app's lock. The record has a short lock of its own around its write and
// its removal, so that a status check, which takes no app lock and answers at
// once even during a stop, removes only the record it judged dead.
//
// The locks live in a table held in a function static for the whole run, keyed
// by the app's folder: every thread that starts or stops an app must meet the
// same mutex whatever handle or copy of Paths it holds, and a data folder of a
// test's own gets locks of its own. Entries are never removed (a mutex that
// vanished could be held); there are only a few apps.
#pragma once

#include <mutex>
#include <string_view>

#include "core/paths.hpp"

namespace vexlo::supervise {

// Held around a whole start or stop of the app.
[[nodiscard]] std::unique_lock<std::mutex> lock_app_process(const core::Paths& paths, std::string_view app);

// Held around one write or removal of the app's process record.
[[nodiscard]] std::unique_lock<std::mutex> lock_process_record(const core::Paths& paths, std::string_view app);

}  // namespace vexlo::supervise
