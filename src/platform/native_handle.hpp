// What the system hands out for an open file, pipe or socket: a descriptor
// number here, a HANDLE or SOCKET on Windows. The platform layer alone looks
// inside; everyone else only passes it on (to a child's stream, to a wait set).
#pragma once

namespace vexlo::platform {

using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;

}  // namespace vexlo::platform
