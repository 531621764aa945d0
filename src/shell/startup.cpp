#include "shell/startup.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "commands/dispatch.hpp"
#include "core/app_identity.hpp"
#include "core/paths.hpp"
#include "platform/child_process.hpp"
#include "platform/thread.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/crash_reports.hpp"
#include "shell/setup.hpp"
#include "shell/shell_app.hpp"
#include "shell/tray.hpp"
#include "shell/web_window.hpp"
#include "updater/updater_operations.hpp"

namespace vexlo::shell {

namespace {

// A start-up that cannot go on: report it, say it, exit 101.
[[noreturn]] void startup_panic(const std::string& message) {
    capture_panic(message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(kStartupFailureExitCode);
}

void on_activate(GtkApplication*, gpointer data) {
    auto& app = *static_cast<ShellApp*>(data);
    // A later activation is a second launcher handing over: show the window
    // (none while it is gone for the restart in place).
    if (app.window || app.restarting) {
        show_main_window(app);
        return;
    }
    create_main_window(app);
    setup_app(app);
}

}  // namespace

void run() {
    // Children of the program this one replaced in place (its own update)
    // are reaped once they end, before anything here starts children of its own.
    platform::adopt_inherited_children();

    // 1. Crash reports, kept for the whole run.
    std::optional<CrashReportGuard> crash_guard = init_crash_reports();

    // 2. The application and its shared state (cancel flags, then maintenance,
    // and the data directory, resolved and claimed here once: without one of
    // this user's own, every body that needs it answers why). Worker threads may still answer after the loop
    // ends, so it is never freed.
    auto* app = new ShellApp();
    commands::register_state(app->handle);
    app->handle.set_paths(core::Paths::claim_from_env());
    updater::register_launcher_updates(app->handle);

    // 3. The context, built on a thread with a stack large enough for it.
    std::optional<AppContext> context;
    bool context_failed = false;
    std::error_code thread_error = platform::run_on_thread_with_stack(kContextThreadStack, [&] {
        try {
            context = build_app_context();
        } catch (const std::exception& e) {
            capture_panic(e.what());
            context_failed = true;
        } catch (...) {
            capture_panic("unknown exception");
            context_failed = true;
        }
    });
    if (thread_error) startup_panic("unable to create thread with 8MiB stack");
    if (context_failed || !context) {
        std::fprintf(stderr, "the generated application context panicked during its creation\n");
        std::fflush(stderr);
        std::_Exit(kStartupFailureExitCode);
    }

    app->context = std::move(*context);

    // 4. The window system; without it there is nothing to run.
    if (!gtk_init_check(nullptr, nullptr))
        startup_panic("running the application failed: Gtk(\"cannot open display\")");

    // 5. The event loop, one per user: a second start activates the first one's window.
    app->gtk_app = gtk_application_new(std::string(core::kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app->gtk_app, "activate", G_CALLBACK(on_activate), app);
    int status = g_application_run(G_APPLICATION(app->gtk_app), 0, nullptr);
    // The watchdog and the local API run on threads to the very end; leave
    // without running destructors under them. The apps keep running.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace vexlo::shell
