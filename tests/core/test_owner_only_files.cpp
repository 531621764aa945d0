// What the launcher keeps on disk tells what a shop runs and holds, so it is
// the user's alone whatever the home folder's mode: the data folder is 0700
// and every file the launcher writes there (or downloads anywhere) is 0600,
// also when an older launcher left it open to others.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/fs_util.hpp"
#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "install/download.hpp"
#include "platform/proc.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::core;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

TEST(OwnerOnlyFiles, TheDataFolderIsTheOwnersAlone) {
    struct Case {
        std::string name;
        std::optional<unsigned> before;  // the root as an older launcher left it; none: missing
    };
    for (const auto& c : std::vector<Case>{{"created", std::nullopt}, {"left open", 0755u}, {"kept", 0700u}}) {
        SCOPED_TRACE(c.name);
        TempDataDir data;
        const Paths paths{data.root()};
        if (c.before) {
            fs::create_directories(paths.root);
            fs::permissions(paths.root, fs::perms(*c.before), fs::perm_options::replace);
        }
        ASSERT_TRUE(paths.ensure_base_dirs());
        EXPECT_EQ(mode_of(paths.root), 0700u);
    }
}

// Every writer of the launcher's files, on a fresh data folder and over a file
// an older launcher made 0644.
TEST(OwnerOnlyFiles, EveryFileTheLauncherWritesIsTheOwnersAlone) {
    HttpServer server;
    server.serve_bytes("/a.apk", "bytes of an apk");
    struct Case {
        std::string name;
        std::function<fs::path(const Paths&)> write;  // writes, answers the file written
    };
    const std::vector<Case> cases{
        {"launcher log",
         [](const Paths& p) {
             EXPECT_FALSE(launcher_log(p, "uma linha"));
             return p.launcher_log_file();
         }},
        {"settings",
         [](const Paths& p) {
             EXPECT_TRUE(settings_save(Settings{}, p));
             return p.settings_file();
         }},
        {"release marker",
         [](const Paths& p) {
             EXPECT_TRUE(record_release(p, "vexlo-edge", "1.0.0", std::nullopt));
             return p.app_dir("vexlo-edge") / ".vexlo-release.json";
         }},
        {"record written whole",
         [](const Paths& p) {
             EXPECT_TRUE(write_file_atomic(p.root / "apps" / "registro.json", "{}"));
             return p.root / "apps" / "registro.json";
         }},
        {"app log",
         [](const Paths& p) {
             fs::create_directories(p.app_log("vexlo-edge").parent_path());
             EXPECT_TRUE(platform::open_output_file(p.app_log("vexlo-edge")).has_value());
             return p.app_log("vexlo-edge");
         }},
        {"download",
         [&](const Paths& p) {
             const fs::path file = p.root / "downloads" / "vexlo-edge_1.0.0.tar.gz";
             EXPECT_TRUE(install::download_to_file(server.url("/a.apk"), file, install::DownloadHooks{}));
             return file;
         }},
    };
    for (const bool over_old_file : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (over_old_file ? " over an older 0644 file" : ""));
            TempDataDir data;
            const Paths paths{data.root()};
            ASSERT_TRUE(paths.ensure_base_dirs());
            if (over_old_file) {
                // Where the writer puts its file, made first as an older launcher would.
                TempDataDir probe;
                const Paths probe_paths{probe.root()};
                ASSERT_TRUE(probe_paths.ensure_base_dirs());
                const fs::path relative = fs::relative(c.write(probe_paths), probe_paths.root);
                fs::create_directories((paths.root / relative).parent_path());
                write_file(paths.root / relative, "antigo");
                fs::permissions(paths.root / relative, fs::perms(0644), fs::perm_options::replace);
            }
            const fs::path written = c.write(paths);
            EXPECT_EQ(mode_of(written), 0600u) << written;
        }
    }
}

}  // namespace
}  // namespace vexlo::test
