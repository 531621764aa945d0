// Reading the kernel's mount table (/proc/self/mountinfo), the source of
// mount_points here; its own text, so it is tested apart from a live table.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::platform {

// Decodes the octal escapes (\040 and the like) of a mountinfo field.
std::string unescape_mountinfo_field(std::string_view field);
// Mount points listed in the text of /proc/self/mountinfo, in order.
std::vector<std::filesystem::path> parse_mountinfo(std::string_view text);

}  // namespace vexlo::platform
