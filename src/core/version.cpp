/*
 * Reads a version text into three numbers and an optional prerelease, and orders two such results.
 * Parsing is strict: a missing, extra, non-numeric or overflowing part gives nullopt, so the
 * comparison works on complete values and has no failure case of its own.
 */
#include "core/version.hpp"

namespace vexlo::core {

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently:
        // 18446744073709551615 still passes, one more gives nullopt.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<ParsedVersion> parse_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    // The build text is cut before the dash is looked for, so "1.0.0+a-b" has no prerelease.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    ParsedVersion out;
    std::string_view core = text;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        out.pre = std::string(text.substr(dash + 1));
    }
    std::uint64_t* fields[] = {&out.major, &out.minor, &out.patch};
    std::size_t part = 0;
    std::size_t pos = 0;
    for (;;) {
        const auto dot = core.find('.', pos);
        const std::string_view piece =
            core.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (part == 3) return std::nullopt;
        const auto n = parse_u64(piece);
        if (!n) return std::nullopt;
        *fields[part++] = *n;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (part != 3) return std::nullopt;
    return out;
}

bool version_newer(const ParsedVersion& candidate, const ParsedVersion& base) {
    if (candidate.major != base.major) return candidate.major > base.major;
    if (candidate.minor != base.minor) return candidate.minor > base.minor;
    if (candidate.patch != base.patch) return candidate.patch > base.patch;
    if (!candidate.pre && !base.pre) return false;
    if (!candidate.pre) return true;  // a release above its prereleases
    if (!base.pre) return false;
    return *candidate.pre > *base.pre;  // byte order; a prefix sorts first
}

}  // namespace vexlo::core
