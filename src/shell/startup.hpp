// The launcher's start: crash reports first, the shared state, the
// application context on a thread with a large stack, then the GTK event loop.
// Arguments are ignored (main answers "--version" before this runs). A start-up that cannot go on exits with code 101.
#pragma once

#include <cstddef>

namespace vexlo::shell {

inline constexpr int kStartupFailureExitCode = 101;
inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs the launcher and ends the process with its exit code: 0 after "Sair"
// or the last window closed, 101 when the start-up cannot go on.
[[noreturn]] void run();

}  // namespace vexlo::shell
