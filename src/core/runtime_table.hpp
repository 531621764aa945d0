// The two runtimes other apps depend on, as constant data of the program: the
// folder each lives in under runtime/, the programs a complete one holds, and
// whether something must be stopped before its folder is replaced or removed.
// Nothing adds to the table at run time; its order is the order of every list
// of runtimes the launcher reports.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"

namespace vexlo::core {

// What must happen before a runtime's folder is replaced or removed. The table
// only names the hook: the operation that stops the local database lives above
// core, so whoever replaces a runtime passes it to run_stop_hook.
enum class RuntimeStopHook {
    None,
    StopLocalDatabase,
};

struct RuntimeSpec {
    std::string_view platform;
    std::string_view dir;
    // Program names without the executable suffix, in checking order.
    std::span<const std::string_view> binaries;
    RuntimeStopHook stop_hook = RuntimeStopHook::None;
};

inline constexpr std::string_view kPostgresRuntimeId = "vexlo-postgres";
inline constexpr std::string_view kNodeRuntimeId = "vexlo-node";

const RuntimeSpec& postgres_runtime();
const RuntimeSpec& node_runtime();
// Both runtimes in table order: vexlo-postgres, then vexlo-node.
std::span<const RuntimeSpec> runtime_table();
// The entry whose platform id equals the id exactly, or null for any other id.
const RuntimeSpec* find_runtime(std::string_view platform);
bool is_runtime(std::string_view platform);

// runtime/<dir> under the data root.
std::filesystem::path runtime_dir(const Paths& paths, const RuntimeSpec& runtime);

// The local database's stop operation (stop_local_database), supplied by the caller.
using StopLocalDatabase = std::function<Status(const Paths&)>;
// Runs the runtime's stop hook and returns its result; success when the runtime has
// none. Callers that replace or remove vexlo-postgres must pass the operation.
[[nodiscard]] Status run_stop_hook(const RuntimeSpec& runtime, const Paths& paths,
                                   const StopLocalDatabase& stop_local_database);

// The file name of a program on this platform ("node" here, "node.exe" on Windows).
std::string program_file_name(std::string_view name);

// Every program must be a file (links followed) at bin/<name><suffix> under dir;
// the first one that is not fails the "install_runtime" step naming it.
[[nodiscard]] Status check_runtime_binaries(const std::filesystem::path& dir,
                                            std::span<const std::string_view> binaries);

// All programs present; the marker is not consulted.
bool runtime_installed(const Paths& paths, const RuntimeSpec& runtime);

}  // namespace vexlo::core
