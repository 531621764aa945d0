// Runs an auxiliary program (PostgreSQL tools, Node scripts, adb) hidden, feeds
// it optional standard input, collects both outputs and kills it at a time limit.
// Managed apps are not started here: they run detached (supervise/start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vexlo::core {

struct ProcessOptions {
    // Added to (or replacing entries of) the environment inherited from the launcher.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> cwd;
    // Written to the child's standard input, which is then closed; absent: the null device.
    std::optional<std::string> stdin_bytes;
    // False: the child gets env alone, nothing of the launcher's environment.
    bool inherit_environment = true;
    // The child leads a process group of its own, and the whole group is ended
    // when the run is over, however it ends: nothing the child started outlives it.
    bool own_process_group = false;
    // The most bytes kept of each output. A child that writes more is ended at
    // once: StepFailed {program, "escreveu mais de {} bytes e foi encerrado"}.
    std::optional<size_t> output_limit;
};

struct ProcessOutput {
    std::string stdout_text;  // decoded as UTF-8, invalid bytes as U+FFFD
    std::string stderr_text;
    // Always set by run_process: the exit code, or 128 + the signal's number
    // for a child that a signal ended (as shells report it).
    std::optional<int32_t> code;
};

// Runs program (a path, or a name looked up in PATH) with args and waits for it.
// Overrunning timeout_ms kills it with StepFailed {program, "excedeu {} ms e foi encerrado"}.
[[nodiscard]] Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                                const ProcessOptions& options, uint64_t timeout_ms);

// The output unchanged when the program exited with 0; else StepFailed {step,
// "código {}: {}"} with the first non-blank line of stderr (or "sem saída de erro").
[[nodiscard]] Result<ProcessOutput> ensure_process_success(std::string_view step, ProcessOutput output);

}  // namespace vexlo::core
