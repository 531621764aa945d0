// The install steps that run Node scripts with the launcher's own Node runtime
// (runtime/node): the app's migration (dist/database/migrate in the app folder)
// and the scripts a release carries (run_script). A plan's script path comes
// from outside, so it is judged lexically before anything is run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "install/install_context.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

// runtime/node/bin/node (with the platform's executable suffix).
fs::path node_program(const core::Paths& paths);

// The staging folder joined with the plan's path, or ScriptRejected with the
// first rule the path breaks (length, backslash, absolute, "..", extension,
// escaping the staging folder).
[[nodiscard]] core::Result<fs::path> resolve_step_script(const fs::path& staging, std::string_view path);

// Runs the script with Node in the script's own folder, under the time limit.
[[nodiscard]] core::Status effect_run_script(const core::Paths& paths, const fs::path& script, uint64_t timeout_ms);

// Runs "dist/database/migrate" with Node in apps/<app>, under the time limit.
[[nodiscard]] core::Status effect_migrate(const InstallContext& ctx, std::string_view app, uint64_t timeout_ms);

}  // namespace vexlo::install
