// The user's folders the launcher proposes for saving: the desktop's Downloads
// folder from user-dirs.dirs, and the home folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/user_dirs.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::platform {
namespace {

namespace fs = std::filesystem;

TEST(UserDirs, HomeIsHomeOnlyWhenAbsolute) {
    struct Case {
        std::optional<std::string> home;
        std::optional<fs::path> want;
    } cases[] = {{"/home/loja", fs::path("/home/loja")},
                 {"loja", std::nullopt},
                 {"", std::nullopt},
                 {{}, std::nullopt}};
    for (const auto& c : cases) {
        test::ScopedEnv h("HOME", c.home);
        EXPECT_EQ(home_dir(), c.want) << c.home.value_or("(unset)");
    }
}

TEST(UserDirs, DownloadsComeFromTheUsersDirsFile) {
    test::TempDir t("vexlo-user-dirs");
    const fs::path home = t.path() / "home";
    const fs::path config = t.path() / "config";
    fs::create_directories(home / ".config");
    fs::create_directories(config);
    struct Case {
        const char* what;
        bool xdg_config;       // XDG_CONFIG_HOME set (else $HOME/.config is read)
        std::string contents;  // user-dirs.dirs; empty: no file
        std::optional<fs::path> want;
    } cases[] = {
        {"under HOME", false, "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
        {"HOME itself", false, "XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
        {"absolute", false, "XDG_DOWNLOAD_DIR=\"/srv/baixados\"\n", fs::path("/srv/baixados")},
        {"XDG_CONFIG_HOME is read first", true, "XDG_DOWNLOAD_DIR=\"$HOME/Baixados\"\n", home / "Baixados"},
        {"the last line wins", false,
         "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", fs::path("/b")},
        {"relative", false, "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"unquoted", false, "XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
        {"$HOME glued to a name", false, "XDG_DOWNLOAD_DIR=\"$HOMEx\"\n", std::nullopt},
        {"a commented line", false, "# XDG_DOWNLOAD_DIR=\"/a\"\n", std::nullopt},
        {"no file", false, "", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(home / ".config" / "user-dirs.dirs");
        fs::remove(config / "user-dirs.dirs");
        if (!c.contents.empty())
            test::write_file((c.xdg_config ? config : home / ".config") / "user-dirs.dirs", c.contents);
        test::ScopedEnv h("HOME", home.string());
        test::ScopedEnv x("XDG_CONFIG_HOME", c.xdg_config ? std::optional<std::string>(config.string()) : std::nullopt);
        EXPECT_EQ(downloads_dir(), c.want) << c.what;
    }
}

}  // namespace
}  // namespace vexlo::platform
