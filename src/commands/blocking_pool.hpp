// The threads the async command bodies run on. A thread made and ended for
// every call cost each of the page's calls (it asks for local_state every few
// seconds) a thread's creation and teardown; here a worker that finished waits
// a while for the next call. Nothing limits how many bodies run at once, as
// before: when every worker is busy (an install may take minutes) another
// starts, and a worker idle for the pool's idle time ends. The pool owns its
// workers and the calls not yet taken. The shared pool lives in a function
// static that is never destroyed: workers may still be answering when the
// program exits, and the shell and the command host reach it without a handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vexlo::commands {

class BlockingPool {
public:
    explicit BlockingPool(std::chrono::milliseconds idle_end) : idle_end_(idle_end) {}
    // Workers hold a reference to the pool: it must outlive them, so the
    // process's pool is never destroyed and a test's waits until none is left.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // The pool of the command handler (workers end after 10 s without a call).
    static BlockingPool& shared();

    // Runs job on an idle worker, or on a new one when none is idle. False,
    // with job dropped unrun, when no thread could be started.
    [[nodiscard]] bool run(std::function<void()> job);

    // How many workers exist, and how many of them wait for a call.
    [[nodiscard]] size_t workers() const;
    [[nodiscard]] size_t idle_workers() const;

private:
    // Runs first, then the calls handed to it while idle, until idle too long.
    void work(std::function<void()> first);

    const std::chrono::milliseconds idle_end_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> jobs_;
    size_t workers_ = 0;
    size_t idle_ = 0;
};

}  // namespace vexlo::commands
