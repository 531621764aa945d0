/*
 * Reads environment variables and validates text taken from them or headed for a child's
 * environment. The data folder lookup accepts a variable only if it is non-empty, valid UTF-8 and
 * an absolute path, and otherwise moves on to the next source.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace vexlo::platform {

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned c = p[i];
        size_t n;
        unsigned min;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            min = 0x80;
            c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            min = 0x800;
            c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            min = 0x10000;
            c &= 0x07;
        } else return false;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82, then
        // 0x20AC. The bounds test comes first, so a sequence cut off at the end is rejected
        // without reading past it.
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size() || (p[i + k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Rejects overlong forms (C0 AF decodes to 0x2F, below the two-byte minimum 0x80), values
        // beyond Unicode's range and UTF-16 surrogates.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

static std::optional<std::filesystem::path> absolute_utf8(const std::optional<std::string>& v) {
    if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
    std::filesystem::path p(*v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> local_app_data() {
    if (auto p = absolute_utf8(get_env("LOCALAPPDATA"))) return p;
    if (auto p = absolute_utf8(get_env("XDG_DATA_HOME"))) return p;
    if (auto home = absolute_utf8(get_env("HOME"))) return *home / ".local" / "share";
    return std::nullopt;
}

bool environment_entry_acceptable(std::string_view name, std::string_view value) {
    // The explicit length matters: built from the literal alone, the view would be empty, and find
    // would match every string at position 0.
    constexpr std::string_view nul("\0", 1);
    return !name.empty() && name.find('=') == std::string_view::npos && name.find(nul) == std::string_view::npos &&
           value.find(nul) == std::string_view::npos;
}

}  // namespace vexlo::platform
