// The body of the install_release command: everything around one install plan.
// It checks the request's names, puts the app under maintenance (one install
// per app at a time), registers the app's cancel flag, makes sure the data
// directory and the app's environment are in order, finishes a swap that an
// earlier run left half-done, runs the plan, logs how it ended and keeps a
// running app on the watchdog's list. Runs on one blocking worker thread; the
// registration and the maintenance entry are released on every way out.
#pragma once

#include <expected>
#include <string>

#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "install/plan.hpp"

namespace vexlo::install {

// The outcome of the plan, or the failure of a run that never reached it
// (data directory, base folders, a swap left half-done, environment upkeep,
// another install of the same app running), with the kind it came with. Needs CancelFlags and Maintenance registered
// with the handle. The cancel flag is registered here, once the app is known to be free, so a refused second install
// never replaces the running install's flag.
[[nodiscard]] core::Result<InstallOutcome> install_release(const core::AppHandle& handle, InstallRequest request);

}  // namespace vexlo::install
