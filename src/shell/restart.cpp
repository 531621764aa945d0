#include "shell/restart.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/launcher_log.hpp"
#include "platform/proc.hpp"
#include "platform/self_exe.hpp"
#include "shell/web_window.hpp"
#include "updater/updater_operations.hpp"

namespace vexlo::shell {

namespace {

constexpr guint kPollIntervalMs = 20;

struct PendingRestart {
    ShellApp* app;
    std::vector<platform::ProcessRef> helpers;  // the web view's processes
    std::chrono::steady_clock::time_point deadline;
};

std::string failure_text(std::error_code ec) { return fmt::format("não foi possível reiniciar: {}", ec.message()); }

// Runs on the event loop until the web view's processes have ended and the
// toolkit has reaped them, or the bound has passed; then the new start.
gboolean restart_when_helpers_ended(gpointer data) {
    auto* pending = static_cast<PendingRestart*>(data);
    const bool left = std::ranges::any_of(pending->helpers, platform::still_own_child);
    if (left && std::chrono::steady_clock::now() < pending->deadline) return G_SOURCE_CONTINUE;
    const std::unique_ptr<PendingRestart> done(pending);
    ShellApp& app = *done->app;
    const std::error_code ec = platform::restart_self();
    // Only reached when the new start failed: this launcher goes on, with its
    // window, and the apps the update stopped come back up.
    updater::lift_update_pause(app.handle);
    if (auto paths = app.handle.paths()) (void)core::launcher_log(*paths, failure_text(ec));
    app.restarting = false;
    create_main_window(app);
    g_application_release(G_APPLICATION(app.gtk_app));
    return G_SOURCE_REMOVE;
}

// Takes the window down, from the event loop: the page's call that asked for
// the restart is still being delivered by the web view when it is answered.
gboolean take_window_down(gpointer data) {
    ShellApp& app = *static_cast<ShellApp*>(data);
    auto* pending = new PendingRestart{&app, platform::children_started_by_libraries(),
                                       std::chrono::steady_clock::now() + kRestartHelpersBound};
    close_main_window(app);
    g_timeout_add(kPollIntervalMs, restart_when_helpers_ended, pending);
    return G_SOURCE_REMOVE;
}

}  // namespace

void restart_in_place(ShellApp& app, uint64_t id) {
    if (app.restarting) return;  // the page that asked is going away already
    if (const std::error_code ec = platform::check_restart_self()) {
        // The page restarts right after its update stopped every app; if the
        // new start cannot happen, this launcher goes on and keeps them up.
        updater::lift_update_pause(app.handle);
        deliver_answer(app, id, commands::failed_answer(core::Error::failed(failure_text(ec))));
        return;
    }
    app.restarting = true;
    // The window is the application's last one: held, the event loop goes on
    // without it until the program is replaced.
    g_application_hold(G_APPLICATION(app.gtk_app));
    g_idle_add(take_window_down, &app);
}

}  // namespace vexlo::shell
