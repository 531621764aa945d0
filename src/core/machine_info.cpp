#include "core/machine_info.hpp"

#include "platform/system_info.hpp"

namespace vexlo::core {

namespace {

// Components of a lexically normal path, without the empty name a trailing
// separator leaves behind.
std::vector<std::string> components(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p.lexically_normal()) {
        if (!c.empty()) out.push_back(c.string());
    }
    return out;
}

// The value of KEY= in an os-release text, quotes removed.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            std::string_view v = line.substr(key.size() + 1);
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            std::string out;
            for (size_t i = 0; i < v.size(); ++i) {
                if (v[i] == '\\' && i + 1 < v.size()) ++i;
                out.push_back(v[i]);
            }
            if (out.empty()) return std::nullopt;
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_mount_prefix(const std::filesystem::path& mount, const std::filesystem::path& path) {
    auto m = components(mount);
    auto p = components(path);
    if (m.empty() || m.size() > p.size()) return false;
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] != p[i]) return false;
    }
    return true;
}

std::optional<size_t> choose_mount_index(const std::vector<std::filesystem::path>& mounts,
                                         const std::filesystem::path& path) {
    std::optional<size_t> best;
    for (size_t i = 0; i < mounts.size(); ++i) {
        if (!is_mount_prefix(mounts[i], path)) continue;
        if (!best || mounts[i].native().size() >= mounts[*best].native().size()) best = i;
    }
    return best;
}

std::optional<MountFree> choose_mount(const std::vector<MountFree>& mounts, const std::filesystem::path& path) {
    std::vector<std::filesystem::path> points;
    for (const auto& m : mounts) points.push_back(m.mount);
    auto i = choose_mount_index(points, path);
    if (!i) return std::nullopt;
    return mounts[*i];
}

std::optional<uint64_t> free_space_mb(const std::filesystem::path& path) {
    // The mount table lists where disks really are: a path that passes through a
    // symbolic link (/home -> /var/home) is matched by where it leads. The part
    // that exists is resolved; the rest (a data root not made yet) follows it.
    // A relative path names no disk and is left as it is.
    std::filesystem::path resolved = path;
    if (path.is_absolute()) {
        std::error_code ec;
        auto canonical = std::filesystem::weakly_canonical(path, ec);
        if (!ec) resolved = std::move(canonical);
    }
    // Only the chosen mount is asked for its free space, so a hung network
    // mount elsewhere cannot stall the answer.
    auto points = platform::mount_points();
    auto i = choose_mount_index(points, resolved);
    if (!i) return std::nullopt;
    auto free = platform::filesystem_free_bytes(points[*i]);
    if (!free) return std::nullopt;
    return mb_from_bytes(*free);
}

std::optional<std::string> os_version_from_os_release(std::string_view text) {
    if (auto pretty = os_release_value(text, "PRETTY_NAME")) return pretty;
    auto name = os_release_value(text, "NAME");
    auto version = os_release_value(text, "VERSION_ID");
    if (name && version) return *name + " " + *version;
    if (name) return name;
    return version;
}

MachineSpecs machine_specs(const std::filesystem::path& data_root) {
    MachineSpecs s;
    s.memoryMb = mb_from_bytes(platform::total_memory_bytes());
    if (auto text = platform::read_os_release()) s.osVersion = os_version_from_os_release(*text);
    s.cpuCores = platform::logical_cpu_count();
    s.diskFreeMb = free_space_mb(data_root);
    s.os = platform::os_name;
    s.arch = platform::arch_name;
    return s;
}

void to_json(Json& j, const MachineSpecs& s) {
    j = Json::object();
    j["os"] = s.os;
    j["osVersion"] = json_opt(s.osVersion);
    j["arch"] = s.arch;
    j["cpuCores"] = json_opt(s.cpuCores);
    j["memoryMb"] = json_opt(s.memoryMb);
    j["diskFreeMb"] = json_opt(s.diskFreeMb);
}

std::string machine_specs_to_json(const MachineSpecs& s) {
    Json j;
    to_json(j, s);
    return to_compact(j);
}

}  // namespace vexlo::core
