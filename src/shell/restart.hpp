// The restart in place that ends the launcher's own update: the new program
// replaces this one under the same pid. The children of this process stay its
// children across that, but whoever waited for them does not: the toolkit's
// watch over the web view's processes goes with the old program, and they
// would stay behind as zombies for the whole run of the new one. So the
// window, its web view and their web context go first, and their processes
// are waited for, within a bound, before the program is replaced; whatever is
// still left then is adopted by the new start.
#pragma once

#include <chrono>
#include <cstdint>

#include "shell/shell_app.hpp"

namespace vexlo::shell {

// How long the web view's processes may take to end before the program is
// replaced all the same (they end within a second).
inline constexpr std::chrono::milliseconds kRestartHelpersBound{5000};

// The page's "plugin:process|restart". Answered only when the restart cannot
// happen; if the new start fails after the window went, the window comes back
// and the failure is logged. Main thread.
void restart_in_place(ShellApp& app, uint64_t id);

}  // namespace vexlo::shell
