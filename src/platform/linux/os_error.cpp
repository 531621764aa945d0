#include "platform/os_error.hpp"

#include <string.h>

namespace vexlo::platform {

std::string os_error_message(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace vexlo::platform
