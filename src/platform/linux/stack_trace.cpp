/*
 * Turns the calling thread's stack into frames with address, module and readable function name, as
 * far as the dynamic linker can name them.
 */
#include "platform/stack_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

namespace vexlo::platform {

std::string demangle(const char* name) {
    if (!name) return {};
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && demangled) ? demangled : name;
    // __cxa_demangle allocates its result with malloc, so it is freed here, after the copy into
    // out; freeing null does nothing.
    std::free(demangled);
    return out;
}

std::vector<StackFrame> capture_stack_trace(size_t skip) {
    void* addresses[128];
    int n = backtrace(addresses, 128);
    std::vector<StackFrame> frames;
    // Index 0 is this function itself, hence the extra 1: skip 0 starts at the caller, skip 2
    // leaves out two more frames.
    for (int i = static_cast<int>(skip) + 1; i < n; ++i) {
        StackFrame frame;
        frame.address = reinterpret_cast<uintptr_t>(addresses[i]);
        Dl_info info{};
        if (dladdr(addresses[i], &info) != 0) {
            if (info.dli_fname) frame.module = info.dli_fname;
            if (info.dli_sname) frame.function = demangle(info.dli_sname);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace vexlo::platform
