// Threads whose stack size matters (the start-up builds its large application
// context on a thread of its own with a stack the default may not give), and
// work shared by a few threads.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>

namespace vexlo::platform {

// Runs fn on a new thread with a stack of stack_bytes and waits for it to end.
// Fails with the system's error when the thread cannot be created; fn then
// does not run.
[[nodiscard]] std::error_code run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn);

// Runs work on the calling thread and at once on helper threads beside it, up
// to threads in all and no more than the machine has cores, and returns when
// every one has returned: work takes its items from what they share until none
// is left. A helper the system refuses only leaves fewer. What work throws on
// any thread is thrown here once all have ended (the first one caught).
void run_on_threads(unsigned threads, const std::function<void()>& work);

}  // namespace vexlo::platform
