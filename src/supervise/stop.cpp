#include "supervise/stop.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/poll_backoff.hpp"
#include "platform/proc.hpp"
#include "supervise/app_lock.hpp"
#include "supervise/app_status.hpp"
#include "supervise/connect_client.hpp"
#include "supervise/start.hpp"

namespace vexlo::supervise {

core::Status stop_app_process(uint32_t pid, bool force) {
    auto signal = force ? platform::StopSignal::kill : platform::StopSignal::terminate;
    if (auto ec = platform::signal_process_tree(pid, signal)) return core::fail_with(core::os_error_text(ec));
    return {};
}

namespace {

// SIGKILL cannot be refused: what is left ends as soon as the system has
// delivered it, which on a busy machine takes a moment. A member found only now
// (one that was between fork and exec at the last look, when its environment
// cannot be read) is killed too. One stuck in the kernel for longer than the
// grace is left; whoever needs its folder finds it busy.
void wait_for_killed(const platform::ProcessFamily& family, const StopTimings& timings) {
    const auto killed_by = std::chrono::steady_clock::now() + timings.grace;
    while (!platform::process_family_members(family).empty() && std::chrono::steady_clock::now() < killed_by) {
        std::this_thread::sleep_for(timings.first_poll);
        (void)platform::signal_process_family(family, platform::StopSignal::kill);
    }
}

}  // namespace

core::Status stop_process_family(platform::ProcessFamily& family, const StopTimings& timings) {
    if (family.leader.pid == 0) return {};
    auto left = [&] {
        platform::refresh_process_family(family);
        return !platform::process_family_members(family).empty();
    };
    if (!left()) return {};
    if (auto ec = platform::signal_process_family(family, platform::StopSignal::terminate))
        return core::fail_with(core::os_error_text(ec));
    const auto deadline = std::chrono::steady_clock::now() + timings.grace;
    core::PollBackoff backoff(timings.poll, timings.first_poll);
    for (;;) {
        if (!left()) return {};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(backoff.next(), deadline - now));
    }
    if (auto ec = platform::signal_process_family(family, platform::StopSignal::kill))
        return core::fail_with(core::os_error_text(ec));
    wait_for_killed(family, timings);
    return {};
}

core::Status stop_app_and_wait(const core::Paths& paths, std::string_view app, const StopTimings& timings) {
    if (auto checked = core::check_app_name(app); !checked) return std::unexpected(checked.error());
    // No start of this app (the watchdog's, a command's) runs until the stop is done.
    auto lock = lock_app_process(paths, app);
    auto running = app_process_status(paths, app);
    if (!running) {
        remove_process_record(paths, app);
        return {};
    }
    // The wait and the forced stop check the whole record, not the bare pid, so
    // a pid handed to another process meanwhile is neither waited for nor killed.
    // (Read under the lock, so it is the record just checked, with its process's identity.)
    core::StoredMarker record =
        read_process_record(paths, app)
            .value_or(core::StoredMarker{running->pid, running->startedAt, std::nullopt, std::nullopt});
    // Taken before any signal: once the app ends, the children it leaves behind
    // are known only through its group and this list.
    platform::ProcessFamily family = platform::process_family(record.pid);

    bool accepted = app == kConnectAppId && connect_admin_shutdown(paths, record.pid);
    if (!accepted) {
        if (auto stopped = stop_app_process(record.pid, false); !stopped) return stopped;
        // Those that left the group and the tree are reached through the mark.
        if (!family.mark.empty()) (void)platform::signal_process_family(family, platform::StopSignal::terminate);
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
            return core::fail_with(core::os_error_text(ec));
        wait_for_killed(family, timings);
    }
    remove_process_record_if(paths, app, record);
    return {};
}

core::Status stop_processes_using_app_folder(const core::Paths& paths, std::string_view app,
                                             const StopTimings& timings) {
    if (auto checked = core::check_app_name(app); !checked) return std::unexpected(checked.error());
    auto lock = lock_app_process(paths, app);
    const std::filesystem::path folder = paths.app_dir(app);
    auto user = [&] { return platform::process_using_folder(folder, platform::FolderUse::program_or_working_dir); };
    // A bounded number of rounds: a process that comes back each time is not ours to chase.
    for (int round = 0; round < 8; ++round) {
        const auto pid = user();
        if (!pid) return {};
        platform::ProcessFamily family = platform::process_family(*pid);
        if (auto stopped = stop_process_family(family, timings); !stopped) return stopped;
    }
    if (const auto pid = user())
        return core::fail_with(fmt::format("o processo {} ainda usa {}", *pid, folder.string()));
    return {};
}

}  // namespace vexlo::supervise
