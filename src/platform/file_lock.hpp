// A lock that holds across processes: two programs working on the same data
// folder (the launcher and a second instance or tool) edit the same files, and
// an in-process mutex orders only the threads of one of them. The lock is the
// system's lock on a small lock file kept beside the file it guards (flock on
// Linux, LockFileEx on Windows); the system drops it when the holder ends, so a
// killed holder never blocks the others.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/native_handle.hpp"

namespace vexlo::platform {

class FileLock {
public:
    // Blocks until the lock on lock_file (created when missing, never removed) is ours.
    [[nodiscard]] static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& lock_file);
    // Takes the lock only when nobody holds it: EWOULDBLOCK when another holder
    // (another process, or another lock of this one) has it now.
    [[nodiscard]] static std::expected<FileLock, std::error_code> try_acquire(const std::filesystem::path& lock_file);

    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = kNoHandle; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd_ != kNoHandle; }

private:
    explicit FileLock(NativeHandle fd) : fd_(fd) {}
    NativeHandle fd_ = kNoHandle;
};

}  // namespace vexlo::platform
