// What a page in the window may call. Two kinds of calls reach the bridge: the
// application's commands (plain names such as "log_line") and the shell's own
// operations ("plugin:<service>|<operation>"). Only the launcher's own page
// (app://localhost) in the window "main" gets either: a page from anywhere else
// that the web view was navigated to gets nothing run. Among the shell's
// operations only the fixed table below is granted; the application commands
// are not listed and never refused to the launcher's page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vexlo::shell {

// The origin of the embedded page.
inline constexpr std::string_view kLocalPageOrigin = "app://localhost";

// Who is calling: the window's label and the address of the page that posted.
struct CallOrigin {
    std::string window_label;
    std::string page_url;
    // A development build also trusts the Vite server on this origin ("" = none).
    std::string dev_origin;
};

// True for the embedded page (and, in a development build, the dev server's).
bool is_local_page(const CallOrigin& origin);

// Names of the shell's operations start with this.
inline constexpr std::string_view kShellOperationPrefix = "plugin:";
bool is_shell_operation(std::string_view name);

// Every shell operation the window "main" may call: exactly those the shell
// runs (run_shell_operation), so none is granted that nothing answers.
const std::vector<std::string_view>& allowed_shell_operations();

// Passes, or refuses with "Command {} not allowed by ACL": any call from a
// page that is not local or a window that is not "main", and a shell
// operation the table does not grant. Application commands from the local page
// always pass (an unknown one is the command layer's "Command {} not found").
[[nodiscard]] core::Status check_call(const CallOrigin& origin, std::string_view name);

// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*" (scheme
// compared without case). Refuses with "Not allowed to open url {}".
[[nodiscard]] core::Status check_open_url(std::string_view url);

}  // namespace vexlo::shell
