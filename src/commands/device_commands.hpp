// The one event the local HTTP API raises toward the page: a driver the
// connector asked for and nobody is fetching yet. The shell (or the command
// host) hands a callback built on this to start_local_api.
#pragma once

#include <string>

#include "core/app_handle.hpp"

namespace vexlo::commands {

inline constexpr std::string_view kDriverEnsureEvent = "driver:ensure";

// Emits "driver:ensure" {package, target} (keys in alphabetical order); a
// failed emit is dropped.
void emit_driver_ensure(const core::AppHandle& app, const std::string& package, const std::string& target);

}  // namespace vexlo::commands
