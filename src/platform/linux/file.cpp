#include "platform/file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexlo::platform {

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Writes all of bytes, resuming after interruptions and short writes.
std::error_code write_all(int fd, std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    auto fail = [fd](int e) {
        ::close(fd);
        return std::unexpected(errno_code(e));
    };
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<uintmax_t>(st.st_size) > max_bytes) return fail(EFBIG);
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // The size seen before reading does not hold for a file that grows
            // meanwhile or reports none (/proc), so the bound is kept here too.
            if (static_cast<size_t>(n) > max_bytes - out.size()) return fail(EFBIG);
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return fail(errno);
    }
    ::close(fd);
    return out;
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes, WriteOptions opts) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opts.exclusive ? O_EXCL : O_TRUNC) | (opts.owner_only ? O_NOFOLLOW : 0);
    mode_t mode = opts.owner_only ? 0600 : 0644;
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return {errno, std::system_category()};
    if (opts.owner_only) ::fchmod(fd, 0600);  // an existing file keeps its old bits otherwise
    if (auto ec = write_all(fd, bytes)) {
        ::close(fd);
        return ec;
    }
    if (opts.sync && ::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return {e, std::system_category()};
    }
    if (::close(fd) != 0) return {errno, std::system_category()};
    return {};
}

std::error_code append_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return {errno, std::system_category()};
    if (auto ec = write_all(fd, bytes)) {
        ::close(fd);
        return ec;
    }
    if (::close(fd) != 0) return {errno, std::system_category()};
    return {};
}

std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::system_category()};
    return {};
}

}  // namespace vexlo::platform
