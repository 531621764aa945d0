// How the system numbers a process: a pid here, a process id (DWORD) on
// Windows; both fit 32 bits without a sign. 0 is no process.
#pragma once

#include <cstdint>

namespace vexlo::platform {

using ProcessId = std::uint32_t;

}  // namespace vexlo::platform
