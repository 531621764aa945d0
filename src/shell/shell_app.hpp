// The running desktop application: the GtkApplication (which also keeps one
// launcher per user: a second start hands over to the first and exits), the
// window "main" with its web view, the tray icon and the application handle
// through which backend work sends events to the page. One ShellApp exists per
// process, created by the start-up and alive until the process ends; worker
// threads reach it only through main_thread_invoke, so every GTK call happens
// on the main thread.
#pragma once

#include <memory>
#include <string>

#include "core/app_handle.hpp"
#include "shell/app_context.hpp"
#include "supervise/app_logs.hpp"

// The toolkit's own struct tags, declared here so this header needs no GTK include.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _AppIndicator AppIndicator;
// NOLINTEND(bugprone-reserved-identifier)

namespace vexlo::shell {

class ShellApp {
public:
    ShellApp();
    ShellApp(const ShellApp&) = delete;
    ShellApp& operator=(const ShellApp&) = delete;

    AppContext context;  // set by the start-up once built
    core::AppHandle handle;
    GtkApplication* gtk_app = nullptr;
    GtkWidget* window = nullptr;  // the window "main"
    WebKitWebView* web_view = nullptr;
    WebKitWebContext* web_context = nullptr;  // the web view's own, so its processes end with it
    AppIndicator* tray = nullptr;             // the tray icon "principal", when it could be made
    std::string bridge_token;                 // known only to the script injected into our page
    bool restarting = false;                  // the window is gone for the restart in place
    // Keeps the apps' logs bounded while the launcher runs (set up once the data directory resolves).
    std::unique_ptr<supervise::AppLogKeeper> app_log_keeper;
};

}  // namespace vexlo::shell
