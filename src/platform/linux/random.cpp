/*
 * Fills a caller's buffer with kernel random bytes, or aborts the process.
 */
#include "platform/random.hpp"

#include <sys/random.h>
#include <cerrno>
#include <cstdlib>

namespace vexlo::platform {

void random_bytes(void* data, size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    size_t off = 0;
    while (off < size) {
        // One call may return fewer bytes than asked, so off marks where to resume.
        ssize_t n = ::getrandom(p + off, size - off, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        off += static_cast<size_t>(n);
    }
}

}  // namespace vexlo::platform
