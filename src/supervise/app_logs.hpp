// The apps' own logs, logs/<id>.log: an app writes its output there itself,
// through the descriptor it was started with, and may write without end (one
// writing 6 MB/s filled half a gigabyte in little over a minute). The launcher
// keeps each log under a bound: once the file reaches the limit, its content
// moves to logs/<id>.log.1 (replacing the one before) and the file is emptied in
// place. The app opened it for appending, so it goes on writing at the new
// start. The console reads the end of both. Each start empties the log and
// removes its previous file, so the console shows the new process alone.
// Moving, emptying, the start's opening and the console's read of one app's
// log are serialised in this process, so none sees the other half done, by one
// mutex held in a function static: the keeper's thread, the starts and the
// console's command reach the logs from places that share no object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "platform/child_process.hpp"
#include "platform/file.hpp"

namespace vexlo::supervise {

// How large an app's log grows before it moves to its previous file, and how
// often the launcher looks: a look is one listing of logs/ and one stat per log,
// so four a second cost nothing, and an app writing 6 MB/s overshoots the limit
// by at most a quarter of that.
inline constexpr std::uint64_t kAppLogLimitBytes = std::uint64_t{10} * 1024 * 1024;
inline constexpr std::chrono::milliseconds kAppLogCheckPeriod{250};

struct AppLogBounds {
    std::uint64_t limit_bytes = kAppLogLimitBytes;
    std::chrono::milliseconds period = kAppLogCheckPeriod;
};

// logs/<id>.log.1: what the log held before it was last emptied.
std::filesystem::path previous_app_log(const core::Paths& paths, std::string_view app);

// The log for a new start of the app: created or emptied, open for appending,
// its previous file removed. The logs folder must exist.
[[nodiscard]] std::expected<platform::UniqueFd, std::error_code> open_fresh_app_log(const core::Paths& paths,
                                                                                    std::string_view app);

// One look at every app log in logs/ (the launcher's own log aside): each that
// has reached limit_bytes moves to its previous file and is emptied. Answers the
// apps whose logs moved; a log that cannot be moved is left for the next look.
std::vector<std::string> bound_app_logs(const core::Paths& paths, std::uint64_t limit_bytes);

// The end of the app's log, read back to max_lines line feeds before its last
// line or max_bytes; when the log holds fewer lines from its start, the end of
// its previous file is put before it, within the same bounds. from_start tells
// whether the bytes hold both files whole. A missing log is ENOENT; a missing
// previous file adds nothing.
[[nodiscard]] std::expected<platform::FileTail, std::error_code> read_app_log_tail(const core::Paths& paths,
                                                                                   std::string_view app,
                                                                                   size_t max_bytes, size_t max_lines);

// The thread that runs bound_app_logs every period until stopped.
class AppLogKeeper {
public:
    explicit AppLogKeeper(core::Paths paths, AppLogBounds bounds = {});
    ~AppLogKeeper();
    AppLogKeeper(const AppLogKeeper&) = delete;
    AppLogKeeper& operator=(const AppLogKeeper&) = delete;

    void start();
    // Ends the thread (at once: it waits for nothing but its next look).
    void stop();

private:
    void run();

    core::Paths paths_;
    AppLogBounds bounds_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vexlo::supervise
