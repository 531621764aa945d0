// Release versions as the cloud and the launcher write them ("1.5.0",
// "v1.5.0-rc.1+build"): read and ordered the same way wherever an offered
// version is judged against the one in place (the connector's update gate,
// the launcher's own update).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo::core {

struct ParsedVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::optional<std::string> pre;
};

// "v1.2.3-rc.1+build" -> 1.2.3 with pre "rc.1"; exactly three numeric parts.
std::optional<ParsedVersion> parse_version(std::string_view text);

// Whether candidate sorts after base: numbers first, a release above its
// prereleases, prereleases by byte order.
bool version_newer(const ParsedVersion& candidate, const ParsedVersion& base);

}  // namespace vexlo::core
