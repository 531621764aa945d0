// A second program editing the launcher's shared files, as another instance or
// tool working on the same data folder would: each edit is a whole
// read-modify-write through the launcher's own code.
//
//   file_editor settings <tag> <count>   adds "<tag>-<i>" to shouldBeRunning of
//                                        settings.json (data folder from LOCALAPPDATA)
//   file_editor env <file> <tag> <count> upserts KEY_<tag>_<i>=<i> into the .env file
//
// Exits 0 when every edit succeeded, 1 at the first failure (named on stderr).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/env_file.hpp"
#include "core/settings.hpp"

int main(int argc, char** argv) {
    using namespace vexlo;
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "settings" && argc == 4) {
        auto paths = core::Paths::from_env();
        if (!paths) return 2;
        int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            auto lock = core::settings_lock(*paths);
            core::Settings s = core::settings_load(*paths);
            core::should_be_running_add(s, fmt::format("{}-{}", argv[2], i));
            if (auto saved = core::settings_save(s, *paths); !saved) {
                std::fprintf(stderr, "%s\n", saved.error().text().c_str());
                return 1;
            }
        }
        return 0;
    }
    if (what == "env" && argc == 5) {
        int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i) {
            auto done =
                core::env_file_upsert(argv[2], core::EnvMap{{fmt::format("KEY_{}_{}", argv[3], i), std::to_string(i)}});
            if (!done) {
                std::fprintf(stderr, "%s\n", done.error().text().c_str());
                return 1;
            }
        }
        return 0;
    }
    std::fprintf(stderr, "usage: file_editor settings <tag> <count> | env <file> <tag> <count>\n");
    return 2;
}
