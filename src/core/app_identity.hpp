// Who the launcher is: the one source of its name, version and identifier for
// the window, the single-instance name, the autostart entry and crash reports.
#pragma once

#include <string_view>

namespace vexlo::shell {

inline constexpr std::string_view kProductName = "Vexlo Launcher";
inline constexpr std::string_view kAppVersion = "1.5.3";
inline constexpr std::string_view kAppIdentifier = "com.qarnelix.launcher";
inline constexpr std::string_view kPackageName = "vexlo-launcher";
inline constexpr std::string_view kAppAuthors = "vexlo";
inline constexpr std::string_view kAppDescription = "Instala, atualiza e repara os aplicativos vexlo da sua loja";

// The one window.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Vexlo Suite";
inline constexpr int kWindowWidth = 1000;
inline constexpr int kWindowHeight = 700;
inline constexpr int kWindowMinWidth = 640;
inline constexpr int kWindowMinHeight = 480;
// The page's dark base colour, painted by the window before the page does.
inline constexpr std::string_view kWindowBackground = "#0b0b0e";

}  // namespace vexlo::shell
