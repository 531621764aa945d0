#include "supervise/stop.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "platform/proc.hpp"
#include "supervise/app_status.hpp"
#include "supervise/connect_client.hpp"
#include "supervise/start.hpp"

namespace vexlo {

namespace {

struct TimingSetting {
    std::mutex mutex;
    StopTimings timings;
};

TimingSetting& timing_setting() {
    static TimingSetting s;
    return s;
}

void remove_record(const Paths& paths, std::string_view app) {
    std::error_code ec;
    std::filesystem::remove(process_record_path(paths, app), ec);
}

}  // namespace

StopTimings stop_timings() {
    auto& s = timing_setting();
    std::lock_guard lock(s.mutex);
    return s.timings;
}

void set_stop_timings(StopTimings timings) {
    auto& s = timing_setting();
    std::lock_guard lock(s.mutex);
    s.timings = timings;
}

std::expected<void, std::string> stop_app_process(uint32_t pid, bool force) {
    auto signal = force ? platform::StopSignal::kill : platform::StopSignal::terminate;
    if (auto ec = platform::signal_process_tree(pid, signal)) return std::unexpected(os_error_text(ec));
    return {};
}

std::expected<void, std::string> stop_app_and_wait(const Paths& paths, std::string_view app) {
    if (auto checked = check_app_name(app); !checked) return std::unexpected(checked.error().text());
    auto running = app_process_status(paths, app);
    if (!running) {
        remove_record(paths, app);
        return {};
    }
    // The wait and the forced stop check the whole record, not the bare pid, so
    // a pid handed to another process meanwhile is neither waited for nor killed.
    StoredMarker record{running->pid, running->startedAt};

    bool accepted = app == kConnectAppId && connect_admin_shutdown();
    if (!accepted) {
        if (auto stopped = stop_app_process(record.pid, false); !stopped) return stopped;
    }

    StopTimings timings = stop_timings();
    auto deadline = std::chrono::steady_clock::now() + timings.grace;
    for (;;) {
        if (!process_record_alive(record)) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(timings.poll, deadline - now));
    }

    if (process_record_alive(record)) {
        if (auto killed = stop_app_process(record.pid, true); !killed) return killed;
    }
    remove_record(paths, app);
    return {};
}

}  // namespace vexlo
