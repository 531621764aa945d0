// The settings values the subsystems are handed through the AppHandle: the
// download and stop waits, the release key, the service steps' waits, the LAN
// probe and the desktop opener. Every program registers all of them once, at
// start-up, before any body runs (the launcher and the command host through
// commands::register_state); reading one that was never registered is refused
// (AppHandle::setting), so no consumer silently runs with values it was not given.
#pragma once

#include "core/app_handle.hpp"

namespace vexlo::install {

// Registers every setting with the values the launcher runs with (each type's
// defaults). A test registers this first and then replaces the ones it shortens.
void register_settings(const core::AppHandle& app);

}  // namespace vexlo::install
