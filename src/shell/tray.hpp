// The tray icon "principal" with its two items, and bringing the window back.
// Ayatana AppIndicator publishes the icon through the StatusNotifier protocol;
// its hosts open the menu on a click, so "Abrir o launcher" is how the window
// comes back.
#pragma once

#include <string>

#include "shell/shell_app.hpp"

namespace vexlo::shell {

[[nodiscard]] bool build_tray(ShellApp& app, std::string& error);
// Whether a tray host on the session bus shows the icon now.
[[nodiscard]] bool tray_can_be_seen();
void show_main_window(ShellApp& app);

}  // namespace vexlo::shell
