// The fixed description of the launcher that the shell needs before it starts:
// identity, the one window, the permission table and the page's files. Built
// once by the start-up, on a thread of its own, and never changed afterwards.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "shell/page_assets.hpp"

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
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    WindowConfig window;
    std::vector<std::string_view> allowed_operations;
    std::span<const EmbeddedAsset> assets;
    std::string_view script_hash;
};

AppContext build_app_context();

}  // namespace vexlo::shell
