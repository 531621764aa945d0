#include "supervise/stop.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/error.hpp"
#include "core/poll_backoff.hpp"
#include "platform/proc.hpp"
#include "supervise/app_lock.hpp"
#include "supervise/app_status.hpp"
#include "supervise/connect_client.hpp"
#include "supervise/start.hpp"

namespace vexlo::supervise {

std::expected<void, std::string> stop_app_process(uint32_t pid, bool force) {
    auto signal = force ? platform::StopSignal::kill : platform::StopSignal::terminate;
    if (auto ec = platform::signal_process_tree(pid, signal)) return std::unexpected(core::os_error_text(ec));
    return {};
}

std::expected<void, std::string> stop_app_and_wait(const core::Paths& paths, std::string_view app,
                                                   const StopTimings& timings) {
    if (auto checked = core::check_app_name(app); !checked) return std::unexpected(checked.error().text());
    // No start of this app (the watchdog's, a command's) runs until the stop is done.
    auto lock = lock_app_process(paths, app);
    auto running = app_process_status(paths, app);
    if (!running) {
        remove_process_record(paths, app);
        return {};
    }
    // The wait and the forced stop check the whole record, not the bare pid, so
    // a pid handed to another process meanwhile is neither waited for nor killed.
    core::StoredMarker record{running->pid, running->startedAt};
    // Taken before any signal: once the app ends, the children it leaves behind
    // are known only through its group and this list.
    platform::ProcessFamily family = platform::process_family(record.pid);

    bool accepted = app == kConnectAppId && connect_admin_shutdown(paths, record.pid);
    if (!accepted) {
        if (auto stopped = stop_app_process(record.pid, false); !stopped) return stopped;
    }

    // The grace is for the app and for everything it started: a child still
    // there when the app has gone keeps its ports and files.
    auto family_left = [&] {
        if (process_record_alive(record)) {
            platform::refresh_process_family(family);
            return true;
        }
        return !platform::process_family_members(family).empty();
    };
    auto deadline = std::chrono::steady_clock::now() + timings.grace;
    // Most apps end within milliseconds of the signal: look again soon, then less often.
    core::PollBackoff backoff(timings.poll, timings.first_poll);
    for (;;) {
        if (!family_left()) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(backoff.next(), deadline - now));
    }

    if (process_record_alive(record)) {
        if (auto killed = stop_app_process(record.pid, true); !killed) return killed;
    }
    if (!platform::process_family_members(family).empty()) {
        if (auto ec = platform::signal_process_family(family, platform::StopSignal::kill))
            return std::unexpected(core::os_error_text(ec));
    }
    remove_process_record_if(paths, app, record);
    return {};
}

}  // namespace vexlo::supervise
