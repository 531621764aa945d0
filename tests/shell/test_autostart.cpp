// The XDG autostart entry in each state the launcher can find it: missing,
// present and enabled, turned off by the user, and in a folder that cannot be
// written.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs_util.hpp"
#include "platform/file.hpp"
#include "shell/autostart.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::shell {
namespace {

using namespace vexlo::core;

namespace fs = std::filesystem;

std::string read(const fs::path& p) { return read_text_file(p).value_or("<unreadable>"); }

TEST(Autostart, EachStateOfTheEntryEndsEnabledOrReported) {
    const fs::path program = "/opt/vexlo launcher/vexlo-launcher";
    const std::string expected = autostart_entry_text(program).value();

    struct Case {
        const char* label;
        std::function<void(const fs::path& entry)> prepare;
        AutostartOutcome outcome;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, AutostartOutcome::Enabled},
        {"present and enabled",
         [&](const fs::path& entry) {
             fs::create_directories(entry.parent_path());
             ASSERT_FALSE(platform::write_file(entry, expected));
         },
         AutostartOutcome::AlreadyEnabled},
        {"turned off with Hidden=true",
         [&](const fs::path& entry) {
             fs::create_directories(entry.parent_path());
             ASSERT_FALSE(platform::write_file(entry, expected + "Hidden=true\n"));
         },
         AutostartOutcome::Enabled},
        {"turned off by the GNOME switch",
         [&](const fs::path& entry) {
             fs::create_directories(entry.parent_path());
             std::string off = expected;
             off.replace(off.find("X-GNOME-Autostart-enabled=true"), 30, "X-GNOME-Autostart-enabled=false");
             ASSERT_FALSE(platform::write_file(entry, off));
         },
         AutostartOutcome::Enabled},
        {"runs another program",
         [&](const fs::path& entry) {
             fs::create_directories(entry.parent_path());
             ASSERT_FALSE(platform::write_file(entry, "[Desktop Entry]\nType=Application\nExec=/old/place\n"));
         },
         AutostartOutcome::Enabled},
        {"folder cannot be made (a file stands in its place)",
         [](const fs::path& entry) {
             fs::create_directories(entry.parent_path().parent_path());
             ASSERT_FALSE(platform::write_file(entry.parent_path(), "not a folder"));
         },
         AutostartOutcome::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir home;
        const fs::path entry = home.path() / ".config/autostart/com.qarnelix.launcher.desktop";
        c.prepare(entry);
        const auto before = fs::exists(entry) ? fs::last_write_time(entry) : fs::file_time_type{};

        AutostartResult result = ensure_autostart_entry(entry, program);
        EXPECT_EQ(result.outcome, c.outcome) << (result.error ? result.error->text() : "");
        if (c.outcome == AutostartOutcome::Failed) {
            EXPECT_TRUE(result.error.has_value());
            continue;
        }
        EXPECT_EQ(read(entry), expected);
        EXPECT_TRUE(autostart_is_enabled(entry, program).value());
        if (c.outcome == AutostartOutcome::AlreadyEnabled) {
            EXPECT_EQ(fs::last_write_time(entry), before);
        }
    }
}

TEST(Autostart, ExecQuotesThePathAsDesktopEntriesRequire) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/vexlo-launcher", R"("/usr/bin/vexlo-launcher")"},
        {"/home/ana/Meus Apps/vexlo-launcher", R"("/home/ana/Meus Apps/vexlo-launcher")"},
        {"/opt/a$b/x", R"("/opt/a\\$b/x")"},
        {"/opt/100%/x", R"("/opt/100%%/x")"},
        {"/opt/a\\b/x", R"("/opt/a\\\\b/x")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(desktop_exec_value(c.path).value(), c.exec);
    }
    EXPECT_FALSE(desktop_exec_value("/opt/line\nbreak").has_value());
}

TEST(Autostart, EntryPathFollowsXdgConfigHomeElseHome) {
    test::TempDir dir;
    std::string old_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(autostart_entry_path().value(), dir.path() / "home/.config/autostart/com.qarnelix.launcher.desktop");
    setenv("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str(), 1);
    EXPECT_EQ(autostart_entry_path().value(), dir.path() / "cfg/autostart/com.qarnelix.launcher.desktop");
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(autostart_entry_path().value(), dir.path() / "home/.config/autostart/com.qarnelix.launcher.desktop");
    if (old_xdg.empty()) unsetenv("XDG_CONFIG_HOME");
    else setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
    setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace vexlo::shell
