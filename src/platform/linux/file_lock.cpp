/*
 * Guards work between processes with an exclusive flock on a file that is created when missing.
 * The lock lasts as long as the descriptor held by the object, so moving the object moves the
 * lock.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

namespace vexlo::platform {

// Waits until the lock is free; a signal only restarts the wait.
std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& lock_file) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return std::unexpected(std::error_code(e, std::system_category()));
    }
    return FileLock(fd);
}

// Does not wait: a lock held elsewhere returns EWOULDBLOCK.
std::expected<FileLock, std::error_code> FileLock::try_acquire(const std::filesystem::path& lock_file) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return std::unexpected(std::error_code(e, std::system_category()));
    }
    return FileLock(fd);
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

// Releases the lock held so far before taking over the other, whose -1 then keeps its destructor
// from closing the descriptor.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

}  // namespace vexlo::platform
