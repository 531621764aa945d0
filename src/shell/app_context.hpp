// The fixed description of the launcher that the shell needs before it starts:
// the one window. Built once by the start-up, on a thread of its own, and
// never changed afterwards.
#pragma once

#include <string_view>

namespace vexlo::shell {

// The one window.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Vexlo Suite";
inline constexpr int kWindowWidth = 1000;
inline constexpr int kWindowHeight = 700;
inline constexpr int kWindowMinWidth = 640;
inline constexpr int kWindowMinHeight = 480;
// The page's dark base colour, painted by the window before the page does.
inline constexpr std::string_view kWindowBackground = "#0b0b0e";

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centered = true;
    std::string_view background;
};

struct AppContext {
    WindowConfig window;
};

AppContext build_app_context();

}  // namespace vexlo::shell
