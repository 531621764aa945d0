// Stopping a started app: politely first (the connector through its own admin
// route, every app through SIGTERM to its process group and tree), then, after a
// bounded grace, by force (SIGKILL), always with the processes it started. A
// successful stop deletes the process record; the callers do the logging.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "platform/proc.hpp"

namespace vexlo::supervise {

// How long a stop waits for the app to end before forcing it, and how often it
// looks. A setting: production uses the defaults; tests shorten them.
struct StopTimings {
    std::chrono::milliseconds grace{10000};
    std::chrono::milliseconds poll{200};       // the longest wait between two looks
    std::chrono::milliseconds first_poll{10};  // the first wait; each next one half as long again, up to poll
};

// Stops the app if it runs and deletes its record; an app that does not run (or
// whose record does not read) counts as stopped. Runs whole under the app's
// lock, so no start of the app happens meanwhile. After the grace every member
// of the app's process group and recorded tree still there is killed, also
// when the app itself has ended.
[[nodiscard]] core::Status stop_app_and_wait(const core::Paths& paths, std::string_view app,
                                             const StopTimings& timings = {});

// Ends every process of the family (its group, its tree and whatever carries
// its mark): SIGTERM, the grace for them all to end, then SIGKILL to the rest,
// and waits until none is left. A family already gone is stopped at once.
[[nodiscard]] core::Status stop_process_family(platform::ProcessFamily& family, const StopTimings& timings = {});

// Stops every process that still works in the app's folder (runs its program,
// works in it, holds a file of it open or maps one) though no live record names
// it: one whose record went with a deleted folder, or one an older record no
// longer identifies. Each one's group and tree are asked to end, then killed
// after the grace, under the app's lock. Fails, naming the pid, when a process
// still uses the folder after that.
[[nodiscard]] core::Status stop_processes_using_app_folder(const core::Paths& paths, std::string_view app,
                                                           const StopTimings& timings = {});

// SIGTERM (or SIGKILL when forcing) to the process's group and tree; a process
// already gone is no error.
[[nodiscard]] core::Status stop_app_process(uint32_t pid, bool force);

}  // namespace vexlo::supervise
