// The tray icon "principal" with its two items, and bringing the window back.
// Ayatana AppIndicator publishes the icon through the StatusNotifier protocol,
// or, where no StatusNotifier watcher runs, as an XEmbed icon in the screen's
// system tray; either kind opens the menu on a click, so "Abrir o launcher" is
// how the window comes back.
#pragma once

#include <string>

#include "shell/shell_app.hpp"

namespace vexlo::shell {

[[nodiscard]] bool build_tray(ShellApp& app, std::string& error);
// Whether a tray shows the icon now: a StatusNotifier host on the session bus,
// or the screen's XEmbed system tray holding the indicator's fallback icon.
[[nodiscard]] bool tray_can_be_seen();
void show_main_window(ShellApp& app);

}  // namespace vexlo::shell
