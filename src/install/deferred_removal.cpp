/*
 * Moves a replaced folder into the discard folder under a fresh random name and lets one detached
 * thread delete it. discard_later claims the name, renames the folder, then queues it; run deletes
 * it and drops the name from pending_, which remove_stale_discards consults to tell this process's
 * work from leftovers. mutex_ guards the queue, the pending names and started_, and the two
 * condition variables signal new work and an empty pending_.
 */
#include "install/deferred_removal.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/hex.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDiscardFolder = ".descarte";

// Never destroyed: its thread may still be deleting while the process exits,
// and must not meet a destroyed mutex then. What it had not finished is a
// leftover for the next start's recovery.
class Remover {
public:
    static Remover& get() {
        static Remover* remover = new Remover();
        return *remover;
    }

    // Counted as being deleted from before the rename that puts it in the
    // discard folder, so the recovery never meets it there unclaimed.
    void claim(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        pending_.insert(folder.filename());
    }
    void unclaim(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        pending_.erase(folder.filename());
        if (pending_.empty()) idle_.notify_all();
    }

    void queue(fs::path folder) {
        std::lock_guard lock(mutex_);
        pending_.insert(folder.filename());
        queue_.push_back(std::move(folder));
        // The thread starts with the first queued folder and is detached because run never
        // returns. started_ is set last, so a failed start leaves it false and the next call tries
        // again.
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        wake_.notify_all();
    }

    bool pending(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        return pending_.contains(folder.filename());
    }

    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return pending_.empty(); });
    }

private:
    Remover() = default;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            fs::path folder = std::move(queue_.front());
            queue_.pop_front();
            // Deleting without the lock keeps claim, queue and pending from waiting on the disk.
            // The name leaves pending_ only afterwards, so a half-deleted folder still counts as
            // this process's.
            lock.unlock();
            (void)core::remove_tree(folder);
            lock.lock();
            pending_.erase(folder.filename());
            if (pending_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<fs::path> queue_;
    std::set<fs::path> pending_;
    bool started_ = false;
};

bool something_at(const fs::path& p) {
    std::error_code ec;
    // Looks at a link itself, so a dangling one counts as taken, as does a path whose status
    // cannot be read.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// "<app>.<random>": apart from this run's other discards and from an earlier
// run's leftovers alike.
fs::path free_discard_name(const fs::path& dir, std::string_view app) {
    for (;;) {
        fs::path candidate = dir / fmt::format("{}.{}", app, core::random_hex(8));
        if (!something_at(candidate)) return candidate;
    }
}

}  // namespace

fs::path discard_dir(const core::Paths& paths) { return paths.root / "apps" / std::string(kDiscardFolder); }

void discard_later(const core::Paths& paths, std::string_view app, const fs::path& folder) {
    const fs::path dir = discard_dir(paths);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) {
        const fs::path target = free_discard_name(dir, app);
        Remover::get().claim(target);
        fs::rename(folder, target, ec);
        if (!ec) {
            Remover::get().queue(target);
            return;
        }
        // Without this the name would stay in pending_ for good and wait_idle would never return.
        Remover::get().unclaim(target);
    }
    (void)core::remove_tree(folder);
}

size_t remove_stale_discards(const core::Paths& paths, std::string_view app) {
    const fs::path dir = discard_dir(paths);
    // The dot keeps apps with a common beginning apart: "vexlo." matches "vexlo.1a2b" but not
    // "vexlo-connect.1a2b". An empty prefix matches every name.
    const std::string prefix = app.empty() ? std::string() : fmt::format("{}.", app);
    std::vector<fs::path> stale;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        if (Remover::get().pending(it->path())) continue;
        // Collected first and removed after the loop, so the folder does not change under the
        // iterator.
        stale.push_back(it->path());
    }
    size_t removed = 0;
    for (const fs::path& p : stale)
        if (core::remove_tree(p)) ++removed;
    return removed;
}

void wait_for_deferred_removals() { Remover::get().wait_idle(); }

}  // namespace vexlo::install
