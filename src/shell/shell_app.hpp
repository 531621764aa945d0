// The running desktop application: the GtkApplication (which also keeps one
// launcher per user: a second start hands over to the first and exits), the
// window "main" with its web view, the tray icon and the application handle
// through which backend work sends events to the page. One ShellApp exists per
// process, created by the start-up and alive until the process ends; worker
// threads reach it only through main_thread_invoke, so every GTK call happens
// on the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "core/app_handle.hpp"
#include "shell/app_context.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _AppIndicator AppIndicator;

namespace vexlo::shell {

class ShellApp {
public:
    ShellApp();
    ShellApp(const ShellApp&) = delete;
    ShellApp& operator=(const ShellApp&) = delete;

    AppContext context;  // set by the start-up once built
    AppHandle handle;
    GtkApplication* gtk_app = nullptr;
    GtkWidget* window = nullptr;  // the window "main"
    WebKitWebView* web_view = nullptr;
    AppIndicator* tray = nullptr;  // the tray icon "principal", when it could be made
    std::string bridge_token;      // known only to the script injected into our page
};

// Runs fn on the GTK main thread (at once when called there), never blocking the caller.
void main_thread_invoke(std::function<void()> fn);

// Creates the window "main" with its web view and loads the embedded page.
void create_main_window(ShellApp& app);

// The address the web view loads first.
std::string start_page_url();

// Evaluates a script in the page, only while the page is the launcher's own. Main thread.
void run_in_page(ShellApp& app, const std::string& script);

// Answers one call of the page (a failure with its kind). Main thread.
void deliver_answer(ShellApp& app, uint64_t id, const commands::Answer& answer);

// Handles a message posted by the page (already checked to come from our page).
void handle_page_call(ShellApp& app, uint64_t id, const std::string& cmd, const std::string& args, bool raw_bytes);

// Runs a shell operation ("plugin:...") the permission check allowed; the
// answer may come later (the folder picker). Its arguments are read as a
// command's are, so a wrong one is answered, never thrown. Main thread.
void run_shell_operation(ShellApp& app, uint64_t id, const std::string& name, const commands::Payload& payload);

// Tray and window behaviour.
[[nodiscard]] bool build_tray(ShellApp& app, std::string& error);
// Whether a tray host on the session bus shows the icon now.
[[nodiscard]] bool tray_can_be_seen();
void show_main_window(ShellApp& app);

// The setup hook: autostart, tray, local HTTP API, watchdog. Never fails.
void setup_app(ShellApp& app);

}  // namespace vexlo::shell
