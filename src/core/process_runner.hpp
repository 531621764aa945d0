// Runs an auxiliary program (PostgreSQL tools, Node scripts, adb) hidden, feeds
// it optional standard input, collects both outputs and kills it at a time limit.
// Managed apps are not started here: they run detached (supervise/start).
#pragma once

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
