/*
 * Keeps app logs bounded and reads their end for the console, treating logs/<id>.log and its ".1"
 * file as one text, older part first. The keeper's thread calls bound_app_logs in a loop, while
 * starts and console reads come from other threads; one mutex orders them all. That mutex is not
 * recursive, so code holding it must not call another function here that takes it.
 */
#include "supervise/app_logs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/proc.hpp"

namespace vexlo::supervise {

namespace {

namespace fs = std::filesystem;

// Held around every move, emptying, fresh opening and console read of an app log.
std::unique_lock<std::mutex> lock_app_logs() {
    static std::mutex mu;
    return std::unique_lock(mu);
}

// Line feeds that end a line before the last one: a final line feed ends the
// last line and starts none.
size_t line_breaks(std::string_view before, std::string_view after) {
    // "a\nb\n" holds two line feeds but counts as one break, as the last one only ends b. The
    // subtraction cannot go below zero, because the feed it removes was counted.
    size_t feeds = static_cast<size_t>(std::count(before.begin(), before.end(), '\n') +
                                       std::count(after.begin(), after.end(), '\n'));
    const bool ends_with_feed = after.empty() ? before.ends_with('\n') : after.ends_with('\n');
    if (ends_with_feed) --feeds;
    return feeds;
}

}  // namespace

fs::path previous_app_log(const core::Paths& paths, std::string_view app) {
    fs::path previous = paths.app_log(app);
    // The extension of the result is ".1", so bound_app_logs passes these files over.
    previous += ".1";
    return previous;
}

std::expected<platform::UniqueFd, std::error_code> open_fresh_app_log(const core::Paths& paths, std::string_view app) {
    auto lock = lock_app_logs();
    auto fd = platform::open_output_file(paths.app_log(app));
    if (!fd) return fd;
    // What an earlier run wrote would otherwise stand before this run's lines.
    std::error_code ec;
    fs::remove(previous_app_log(paths, app), ec);
    return fd;
}

std::vector<std::string> bound_app_logs(const core::Paths& paths, std::uint64_t limit_bytes) {
    std::vector<std::string> moved;
    // The launcher's own log shares the folder; it is no app's.
    const fs::path launcher_log = paths.launcher_log_file();
    const fs::path dir = launcher_log.parent_path();
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& log = it->path();
        if (log.extension() != ".log" || log.filename() == launcher_log.filename()) continue;
        const std::string app = log.stem().string();
        if (!core::is_valid_app_name(app)) continue;
        std::error_code size_ec;
        // A first look without the lock keeps small logs cheap. A failed size query yields the
        // largest value, which passes the limit test, so size_ec is checked after it.
        if (!it->is_regular_file(size_ec) || it->file_size(size_ec) < limit_bytes || size_ec) continue;
        auto lock = lock_app_logs();
        // Looked at again under the lock: a start may have emptied it meanwhile.
        const auto size = fs::file_size(log, size_ec);
        if (size_ec || size < limit_bytes) continue;
        if (platform::move_contents_aside(log, previous_app_log(paths, app))) moved.push_back(app);
    }
    return moved;
}

std::expected<platform::FileTail, std::error_code> read_app_log_tail(const core::Paths& paths, std::string_view app,
                                                                     size_t max_bytes, size_t max_lines) {
    auto lock = lock_app_logs();
    auto current = platform::read_file_tail(paths.app_log(app), max_bytes, [max_lines](std::string_view tail) {
        return line_breaks({}, tail) >= max_lines;
    });
    if (!current) return current;
    // The previous file is read only if the current one was read whole and both bounds have room,
    // so the subtraction below stays positive. With max_lines 3 and "c\nd\n" here (one break),
    // reading back "a\nb\n" brings the count to three.
    if (!current->from_start || current->bytes.size() >= max_bytes || line_breaks({}, current->bytes) >= max_lines)
        return current;
    const std::string_view after = current->bytes;
    auto previous =
        platform::read_file_tail(previous_app_log(paths, app), max_bytes - after.size(),
                                 [&](std::string_view tail) { return line_breaks(tail, after) >= max_lines; });
    if (!previous) {
        if (previous.error() == std::errc::no_such_file_or_directory) return current;
        return std::unexpected(previous.error());
    }
    // The view after points into current, which must stay unchanged until here.
    previous->bytes += after;
    return previous;
}

AppLogKeeper::AppLogKeeper(core::Paths paths, AppLogBounds bounds) : paths_(std::move(paths)), bounds_(bounds) {}

AppLogKeeper::~AppLogKeeper() { stop(); }

void AppLogKeeper::start() {
    std::lock_guard lk(mu_);
    // A second start while the thread exists does nothing; after stop has joined it, start works
    // again.
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void AppLogKeeper::stop() {
    {
        std::lock_guard lk(mu_);
        // Set under the mutex so that run cannot miss the wake-up between testing the flag and
        // sleeping. The lock is released before the join, since run needs it to finish.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AppLogKeeper::run() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
        // The look runs unlocked, so stop can set the flag meanwhile; its join then waits for that
        // look to end.
        lk.unlock();
        (void)bound_app_logs(paths_, bounds_.limit_bytes);
        lk.lock();
        wake_.wait_for(lk, bounds_.period, [this] { return stopping_; });
    }
}

}  // namespace vexlo::supervise
