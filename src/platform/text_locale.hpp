// Archive libraries convert entry names through the calling thread's locale.
// The launcher never changes the process locale, and in the default "C" locale
// every name outside ASCII fails to convert. This guard gives only the calling
// thread a UTF-8 character locale for its lifetime, leaving other threads alone.
#pragma once

namespace vexlo::platform {

class ScopedUtf8Locale {
public:
    ScopedUtf8Locale();
    ~ScopedUtf8Locale();
    ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
    ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

private:
    void* mine_ = nullptr;
    void* previous_ = nullptr;
};

}  // namespace vexlo::platform
