#include "platform/file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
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

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return std::unexpected(errno_code(e));
    }
    ::close(fd);
    return out;
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes, WriteOptions opts) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opts.exclusive ? O_EXCL : O_TRUNC);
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

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::error_code FileHandle::close() {
    if (fd_ < 0) return {};
    const int rc = ::close(std::exchange(fd_, -1));
    return rc != 0 && errno != EINTR ? errno_code(errno) : std::error_code{};
}

std::expected<FileStat, std::error_code> stat_follow(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_code(errno));
    return FileStat{.size = static_cast<std::uint64_t>(st.st_size),
                    .device = static_cast<std::uint64_t>(st.st_dev),
                    .inode = static_cast<std::uint64_t>(st.st_ino),
                    .directory = S_ISDIR(st.st_mode),
                    .executable = (st.st_mode & S_IXUSR) != 0};
}

std::expected<FileHandle, std::error_code> open_read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    return FileHandle(fd);
}

std::expected<FileHandle, std::error_code> open_write(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_code(errno));
    return FileHandle(fd);
}

std::expected<std::size_t, std::error_code> read_at(const FileHandle& file, std::span<char> buffer,
                                                    std::uint64_t offset) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::pread(file.fd(), buffer.data() + got, buffer.size() - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::expected<std::pair<FileHandle, std::filesystem::path>, std::error_code> create_unique_beside(
    const std::filesystem::path& target) {
    std::string name = target.native() + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    FileHandle file(fd);
    // mkostemp makes the file 0600; the finished file gets the mode of the launcher's other files.
    if (::fchmod(fd, 0644) != 0) {
        const int e = errno;
        ::unlink(name.c_str());
        return std::unexpected(errno_code(e));
    }
    return std::pair{std::move(file), std::filesystem::path(std::move(name))};
}

std::error_code write_all(const FileHandle& file, std::string_view bytes) { return write_all(file.fd(), bytes); }

std::error_code write_at(const FileHandle& file, std::string_view bytes, std::uint64_t offset) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::pwrite(file.fd(), bytes.data() + off, bytes.size() - off,
                                   static_cast<off_t>(offset + off));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        off += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::system_category()};
    return {};
}

}  // namespace vexlo::platform
