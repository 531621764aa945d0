// What the launcher reports about the computer it runs on. The user interface
// forwards these values to the cloud service in its heartbeat, so the JSON form
// (key order, null for an unknown value) is a contract with both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vexlo::core {

struct MachineSpecs {
    std::string os;
    std::optional<std::string> osVersion;
    std::string arch;
    std::optional<uint32_t> cpuCores;
    std::optional<uint64_t> memoryMb;
    std::optional<uint64_t> diskFreeMb;
};

// Whole mebibytes of a byte count, rounded down.
constexpr uint64_t mb_from_bytes(uint64_t bytes) { return bytes >> 20; }

// Never fails: facts the system does not give stay absent.
MachineSpecs machine_specs(const std::filesystem::path& data_root);

// Free megabytes of the disk that holds path; none when no mounted disk holds it.
std::optional<uint64_t> free_space_mb(const std::filesystem::path& path);

// A mounted disk as the free-space lookup sees it: mount point and free bytes.
struct MountFree {
    std::filesystem::path mount;
    uint64_t free_bytes = 0;
};

// Among the mounts whose mount point is a leading part of path (whole
// components), the one with the longest mount point; on equal length the one
// listed later, as later mounts cover earlier ones.
std::optional<MountFree> choose_mount(const std::vector<MountFree>& mounts, const std::filesystem::path& path);
// The same choice over bare mount points: the index of the chosen one.
std::optional<size_t> choose_mount_index(const std::vector<std::filesystem::path>& mounts,
                                         const std::filesystem::path& path);

// Whether mount is a leading part of path, compared by whole path components.
bool is_mount_prefix(const std::filesystem::path& mount, const std::filesystem::path& path);

// The version text from the contents of an os-release file: PRETTY_NAME, else
// NAME and VERSION_ID; none when the file tells neither.
std::optional<std::string> os_version_from_os_release(std::string_view text);

// The compact JSON form: os, osVersion, arch, cpuCores, memoryMb, diskFreeMb.
void to_json(Json& j, const MachineSpecs& s);
std::string machine_specs_to_json(const MachineSpecs& s);

}  // namespace vexlo::core
