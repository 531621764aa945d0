#include "commands/blocking_pool.hpp"

#include <system_error>
#include <thread>

namespace vexlo::commands {

BlockingPool::~BlockingPool() {
    std::unique_lock lk(mu_);
    ended_.wait(lk, [&] { return workers_ == 0; });
}

BlockingPool& BlockingPool::shared() {
    static auto* pool = new BlockingPool(std::chrono::seconds(10));
    return *pool;
}

bool BlockingPool::run(std::function<void()> job) {
    std::unique_lock lk(mu_);
    // Every waiting call has an idle worker of its own: a call never waits
    // behind another call's body.
    if (jobs_.size() < idle_) {
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return true;
    }
    ++workers_;
    lk.unlock();
    try {
        std::thread([this, first = std::move(job)]() mutable { work(std::move(first)); }).detach();
    } catch (const std::system_error&) {
        lk.lock();
        --workers_;
        ended_.notify_all();
        return false;
    }
    return true;
}

void BlockingPool::work(std::function<void()> first) {
    first();
    first = nullptr;  // what the call held goes before the worker waits for another
    std::unique_lock lk(mu_);
    for (;;) {
        ++idle_;
        const bool got = wake_.wait_for(lk, idle_end_, [&] { return !jobs_.empty(); });
        --idle_;
        if (!got) break;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();
        job = nullptr;
        lk.lock();
    }
    --workers_;
    ended_.notify_all();
}

size_t BlockingPool::workers() const {
    std::lock_guard lk(mu_);
    return workers_;
}

size_t BlockingPool::idle_workers() const {
    std::lock_guard lk(mu_);
    return idle_;
}

}  // namespace vexlo::commands
