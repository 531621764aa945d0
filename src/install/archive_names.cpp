#include "install/archive_names.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "install/archive.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        if (len == 0 || i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

core::Error zip_read_error(std::string_view description) {
    return core::Error::step_failed("archive", std::string(description));
}

core::Error outside_app_folder_error() { return core::Error::step_failed("archive", "caminho fora da pasta do app"); }

core::Error script_escape_error(std::string_view path) {
    return core::Error::script_rejected(std::string(path), "caminho escaparia da pasta do artefato");
}

std::optional<fs::path> safe_relative_path(std::string_view name) {
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && name.front() == '/') return std::nullopt;  // a root, and "//" UNC forms
    fs::path out;
    bool first = true;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        std::string_view comp = name.substr(pos, end - pos);
        if (first && comp.size() >= 2 && comp[1] == ':' &&
            ((comp[0] >= 'A' && comp[0] <= 'Z') || (comp[0] >= 'a' && comp[0] <= 'z')))
            return std::nullopt;  // a drive prefix ("C:", "c:foo")
        first = false;
        if (comp == "..") return std::nullopt;
        if (!comp.empty() && comp != ".") out /= fs::path(std::string(comp));
        pos = end + 1;
    }
    return out;
}

}  // namespace vexlo::install
