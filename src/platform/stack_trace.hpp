// Where a thread is right now, as crash reports carry it: the frames of the
// calling thread, innermost first, with demangled names where the executable
// exports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::platform {

struct StackFrame {
    uintptr_t address = 0;
    std::string function;  // demangled when possible; empty when unknown
    std::string module;    // the file the address belongs to, when known
};

// Frames of the calling thread, skipping this function and the `skip` frames
// above it. Safe to call from a terminate handler; allocates.
std::vector<StackFrame> capture_stack_trace(size_t skip = 0);

// The readable form of a compiler-encoded type or function name; the name itself
// when it does not decode.
std::string demangle(const char* name);

}  // namespace vexlo::platform
