// The operating system's own sentence for an error code, without a trailing line break.
#pragma once

#include <string>

namespace vexlo::platform {

std::string os_error_message(int err);

}  // namespace vexlo::platform
