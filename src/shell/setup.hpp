// What runs beside the window, brought up once the event loop is ready:
// autostart, the tray icon, the local HTTP API, the watchdog and the keeper of
// the apps' logs. No step can stop the launcher: a failure is written to the
// launcher log (when the data directory is known) and the next step runs.
#pragma once

#include "shell/shell_app.hpp"

namespace vexlo::shell {

// The setup hook: autostart, tray, local HTTP API, watchdog, app log keeper. Never fails.
void setup_app(ShellApp& app);

}  // namespace vexlo::shell
