// Facts about the machine and the running process that the launcher reports or
// uses as seeds: memory, processors, operating-system version, mounted disks.
// Every call asks the system afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_id.hpp"

namespace vexlo::platform {

// What the launcher reports as the operating system and architecture.
inline constexpr std::string_view os_name = "linux";
inline constexpr std::string_view arch_name = "x86_64";

// Total physical memory in bytes; 0 when the system does not answer.
uint64_t total_memory_bytes();

// Logical processors online; none on an error or a count of 0.
std::optional<uint32_t> logical_cpu_count();

// The contents of the os-release file (/etc/os-release, else /usr/lib/os-release).
std::optional<std::string> read_os_release();

// Mount points in the order the kernel lists them (later mounts cover earlier ones).
std::vector<std::filesystem::path> mount_points();

// Free bytes of the file system mounted at path, counting the blocks reserved
// for the superuser (the volume's total free space, not the caller's quota).
std::optional<uint64_t> filesystem_free_bytes(const std::filesystem::path& path);

// Process id of the launcher itself.
ProcessId self_process_id();

// The computer's network host name; none when the system does not tell.
std::optional<std::string> host_name();

}  // namespace vexlo::platform
