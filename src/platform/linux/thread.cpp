/*
 * Runs a callback on other threads and returns only once they have finished, so callers may hand
 * over references to their own locals.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vexlo::platform {

namespace {
void* thread_entry(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}
}  // namespace

// fn is passed by address, which holds because the join keeps the caller here until it returns. An
// exception leaving fn would end the process, as nothing on the new thread catches it.
std::error_code run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return {rc, std::generic_category()};
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    if (rc != 0) return {rc, std::generic_category()};
    pthread_join(thread, nullptr);
    return {};
}

// Each thread calls the same work, so work must share out its items itself and bear concurrent
// calls. With threads 8 on 4 processors, 3 helpers start and the caller is the fourth. The caller
// takes part even when threads is 0. Leaving the inner block joins the helpers, so failed is read
// only after the last write; the first exception caught is the one rethrown.
void run_on_threads(unsigned threads, const std::function<void()>& work) {
    std::exception_ptr failed;
    std::mutex failed_mutex;
    // A helper that let an exception out would end the process.
    const auto guarded = [&] {
        try {
            work();
        } catch (...) {
            const std::scoped_lock lock(failed_mutex);
            if (!failed) failed = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        const unsigned wanted = std::min(threads, std::max(1U, std::thread::hardware_concurrency()));
        try {
            for (unsigned i = 1; i < wanted; ++i) helpers.emplace_back(guarded);
        } catch (const std::system_error&) {
            // Fewer threads only make the work longer.
        }
        guarded();
    }
    if (failed) std::rethrow_exception(failed);
}

}  // namespace vexlo::platform
