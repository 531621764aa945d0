/*
 * Finds the user's home and downloads folders from the environment and the desktop's
 * user-dirs.dirs file. Relative paths count as absent throughout, so results do not depend on the
 * working directory.
 */
#include "platform/user_dirs.hpp"

#include <fstream>
#include <string>

#include "platform/env.hpp"

namespace vexlo::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
    auto v = get_env(name);
    if (!v || v->empty()) return std::nullopt;
    fs::path p(*v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// The value of one line of user-dirs.dirs: "$HOME/..." or an absolute path, in double quotes.
std::optional<fs::path> user_dirs_value(std::string value, const std::optional<fs::path>& home) {
    // The length check keeps a lone quote from passing as both the opening and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
        if (!home) return std::nullopt;
        std::string rest = value.substr(5);
        // Only $HOME as a whole name is replaced: with home /home/u, "$HOME/Downloads" becomes
        // /home/u/Downloads, while "$HOMEX/a" is refused.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        return rest.empty() ? *home : fs::path(home->string() + rest);
    }
    fs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

std::optional<fs::path> home_dir() { return absolute_env("HOME"); }

std::optional<fs::path> downloads_dir() {
    const auto home = home_dir();
    auto config = absolute_env("XDG_CONFIG_HOME");
    if (!config && home) config = *home / ".config";
    if (!config) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    std::optional<fs::path> found;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOWNLOAD_DIR=";
        // The last matching line decides, even when its value is unusable and clears an earlier
        // one. A file that cannot be opened yields no lines, hence no folder.
        if (line.starts_with(key)) found = user_dirs_value(line.substr(key.size()), home);
    }
    return found;
}

}  // namespace vexlo::platform
