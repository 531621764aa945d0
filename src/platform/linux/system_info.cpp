/*
 * Answers questions about the machine from system calls and from text files under /etc and /proc.
 * Each answer is independent and read afresh, with nothing cached. What cannot be determined comes
 * back as an absent value, except that the memory size becomes 0 and the mount list empty. Mount
 * points go through two steps: the text is split into fields first, and only then is the chosen
 * field unescaped.
 */
#include "platform/system_info.hpp"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/linux/mountinfo.hpp"

namespace vexlo::platform {

namespace {

std::optional<std::string> slurp(const char* path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

uint64_t total_memory_bytes() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    // totalram counts units of mem_unit bytes, so it is widened to 64 bits before multiplying; a
    // unit of 0 is taken as single bytes.
    return static_cast<uint64_t>(info.totalram) * (info.mem_unit ? info.mem_unit : 1);
}

std::optional<uint32_t> logical_cpu_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return std::nullopt;
    return static_cast<uint32_t>(n);
}

std::optional<std::string> read_os_release() {
    if (auto t = slurp("/etc/os-release")) return t;
    return slurp("/usr/lib/os-release");
}

// The kernel writes a space, tab, line break or backslash in a path as a backslash and three octal
// digits. For \040 the digits give 0, 4 << 3 and 0, together 32, a space. A backslash without
// three octal digits after it is copied as it stands.
std::string unescape_mountinfo_field(std::string_view f) {
    std::string out;
    out.reserve(f.size());
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '\\' && i + 3 < f.size() && oct(f[i + 1]) && oct(f[i + 2]) && oct(f[i + 3])) {
            out.push_back(static_cast<char>(((f[i + 1] - '0') << 6) | ((f[i + 2] - '0') << 3) | (f[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(f[i]);
    }
    return out;
}

std::vector<std::filesystem::path> parse_mountinfo(std::string_view text) {
    std::vector<std::filesystem::path> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // id, parent id, major:minor, root, mount point, ...
        size_t start = 0;
        std::string_view field;
        // The field left after the fifth round is the mount point: "36 35 98:0 / /mnt rw" yields
        // "/mnt". A line with fewer fields ends with an empty one and is passed over.
        for (int k = 0; k < 5; ++k) {
            while (start < line.size() && line[start] == ' ') ++start;
            size_t end = line.find(' ', start);
            if (end == std::string_view::npos) end = line.size();
            field = line.substr(start, end - start);
            start = end;
        }
        if (!field.empty() && field.front() == '/') out.emplace_back(unescape_mountinfo_field(field));
    }
    return out;
}

std::vector<std::filesystem::path> mount_points() {
    auto text = slurp("/proc/self/mountinfo");
    if (!text) return {};
    return parse_mountinfo(*text);
}

std::optional<uint64_t> filesystem_free_bytes(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0.
    return static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
}

uint32_t self_process_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<std::string> host_name() {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the string even if
    // the name was cut.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    return std::string(buf);
}

}  // namespace vexlo::platform
