#include "shell/app_context.hpp"

#include "core/app_identity.hpp"
#include "shell/permissions.hpp"

namespace vexlo::shell {

AppContext build_app_context() {
    AppContext c;
    c.product_name = kProductName;
    c.version = kAppVersion;
    c.identifier = kAppIdentifier;
    c.window = WindowConfig{kMainWindowLabel, kWindowTitle,    kWindowWidth, kWindowHeight,
                            kWindowMinWidth,  kWindowMinHeight, true,        kWindowBackground};
    c.allowed_operations = allowed_shell_operations();
    c.assets = embedded_assets();
    c.script_hash = embedded_script_hash();
    return c;
}

}  // namespace vexlo::shell
