// The shell's own operations the page may call: opening addresses, showing a
// file in its folder, the folder picker, restart, window dragging and the
// event subscriptions. Each runs on the main thread and answers exactly once.
#pragma once

#include <cstdint>
#include <string>

#include "commands/dispatch.hpp"
#include "shell/shell_app.hpp"

namespace vexlo::shell {

// Runs a shell operation ("plugin:...") the permission check allowed; the
// answer may come later (the folder picker). Its arguments are read as a
// command's are, so a wrong one is answered, never thrown. Main thread.
void run_shell_operation(ShellApp& app, uint64_t id, const std::string& name, const commands::Payload& payload);

}  // namespace vexlo::shell
