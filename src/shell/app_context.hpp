// The fixed description of the launcher that the shell needs before it starts:
// the one window. Built once by the start-up, on a thread of its own, and
// never changed afterwards.
#pragma once

#include <string_view>

namespace vexlo::shell {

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
