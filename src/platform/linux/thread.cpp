#include "platform/thread.hpp"

#include <pthread.h>

namespace vexlo::platform {

namespace {
void* thread_entry(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}
}  // namespace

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

}  // namespace vexlo::platform
