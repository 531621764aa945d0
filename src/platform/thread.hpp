// Threads whose stack size matters: the start-up builds its large application
// context on a thread of its own with a stack the default may not give.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>

namespace vexlo::platform {

// Runs fn on a new thread with a stack of stack_bytes and waits for it to end.
// Fails with the system's error when the thread cannot be created; fn then
// does not run.
[[nodiscard]] std::error_code run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn);

}  // namespace vexlo::platform
