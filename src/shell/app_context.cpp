/*
 * Fills the window settings by position, in WindowConfig's field order; the bare true is the
 * centered flag.
 */
#include "shell/app_context.hpp"

#include "core/app_identity.hpp"

namespace vexlo::shell {

AppContext build_app_context() {
    AppContext c;
    c.window = WindowConfig{kMainWindowLabel, kWindowTitle,     kWindowWidth, kWindowHeight,
                            kWindowMinWidth,  kWindowMinHeight, true,         kWindowBackground};
    return c;
}

}  // namespace vexlo::shell
