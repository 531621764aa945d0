// set_branch, local_state, disk_free_mb, ensure_disk_space, download_folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>

#include "commands/command_fixture.hpp"
#include "commands/machine_state_commands.hpp"
#include "core/machine_info.hpp"
#include "core/markers.hpp"
#include "core/settings.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::core;

using MachineStateTest = CommandTest;

// The need is the artifact's bytes cut down to whole MB, times three, plus 500. 104857600 bytes
// are 100 MB, so 800 MB are needed: 800 free passes and 799 is refused. Dividing before
// multiplying matters twice. 1048575 bytes count as 0 MB, so 500 free is enough, and UINT64_MAX
// gives 17592186044415 MB, whose triple plus 500 is 52776558133745 and fits in 64 bits.
TEST(DiskSpaceRule, NeedsThreeTimesTheArtifactPlusAMargin) {
    struct Case {
        uint64_t needed_bytes;
        uint64_t free_mb;
        std::optional<std::string> refusal;
    } cases[] = {
        {104857600, 799, "espaço insuficiente: a instalação precisa de cerca de 800 MB e há 799 MB livres em /d/Vexlo"},
        {104857600, 800, std::nullopt},
        {0, 499, "espaço insuficiente: a instalação precisa de cerca de 500 MB e há 499 MB livres em /d/Vexlo"},
        {0, 500, std::nullopt},
        {1048575, 500, std::nullopt},
        {1048576, 502, "espaço insuficiente: a instalação precisa de cerca de 503 MB e há 502 MB livres em /d/Vexlo"},
        {1048576, 503, std::nullopt},
        {UINT64_MAX, UINT64_MAX, std::nullopt},
        {UINT64_MAX, 0,
         "espaço insuficiente: a instalação precisa de cerca de 52776558133745 MB e há 0 MB livres em /d/Vexlo"},
    };
    // The folder is passed in only to appear in the refusal text, so no disk is touched here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.needed_bytes);
        EXPECT_EQ(commands::disk_space_shortfall(c.needed_bytes, c.free_mb, "/d/Vexlo"), c.refusal);
    }
}

TEST_F(MachineStateTest, EnsureDiskSpaceMeasuresTheDataDisk) {
    const auto free = free_space_mb(data.root());
    ASSERT_TRUE(free);
    // Other programs write to the same disk meanwhile: the figure may move a little.
    const Answer measured = call("disk_free_mb");
    ASSERT_TRUE(measured.ok) << measured.body;
    const auto answered = std::stoll(measured.body);
    // Both readings are in MB. A signed difference is needed because the free space may have grown
    // or shrunk between them.
    EXPECT_LE(std::llabs(answered - static_cast<long long>(*free)), 256) << measured.body << " vs " << *free;
    // More than any disk has: refused with the measured figures, and logged.
    Answer refused = call("ensure_disk_space", R"({"neededBytes":18446744073709551615})");
    const std::string prefix = "espaço insuficiente: a instalação precisa de cerca de 52776558133745 MB e há ";
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.body.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(refused.body.ends_with(" MB livres em " + data.root().string())) << refused.body;
    EXPECT_EQ(launcher_log_messages(data.root()), std::vector<std::string>{refused.body});
    // Zero bytes still need the 500 MB margin, so success can be expected only where the disk
    // really has that much free.
    if (*free >= 500) {
        EXPECT_EQ(call("ensure_disk_space", R"({"neededBytes":0})"), ok("null"));
    }
}

// Lays out app folders that must and must not be reported, then calls local_state twice: the first
// call has to create and save the machine id, the second has to reuse it.
TEST_F(MachineStateTest, LocalStateCreatesTheMachineIdOnceAndListsOnlyInstalledApps) {
    const fs::path apps = data.root() / "apps";
    auto marker = [&](const std::string& folder, const std::string& platform) {
        ASSERT_TRUE(write_release_marker(apps / folder,
                                         ReleaseMarker{platform, "1.2.0", "rel-1", "2026-01-02T03:04:05+00:00"}));
    };
    marker("vexlo-edge", "vexlo-edge");
    marker("vexlo-edge.previous", "vexlo-edge");
    marker("Vexlo-Menu", "vexlo-menu");
    // Neither this folder nor Vexlo-Menu may be listed, although both hold a valid marker: a
    // folder's name has to be acceptable too.
    marker("-x", "x");
    // Folder and marker disagree here on purpose. The answer must carry the platform written in
    // the marker, vexlo-kds-renamed, not the folder's name.
    marker("vexlo-kds", "vexlo-kds-renamed");
    // A folder without a marker and a plain file among the apps must be passed over without making
    // the command fail.
    fs::create_directories(apps / "tmp");
    write_file(apps / "loose-file", "x");
    // The comma expression creates the directory first and then yields its path as the argument,
    // so the marker has somewhere to go.
    ASSERT_TRUE(write_runtime_marker((fs::create_directories(data.root() / "runtime" / "node"),
                                      data.root() / "runtime" / "node"),
                                     RuntimeMarker{"22.1.0", "linux-x64", std::nullopt, "2026-01-01T00:00:00+00:00"}));

    Answer first = call("local_state");
    ASSERT_TRUE(first.ok) << first.body;
    const Settings saved = settings_load(Paths{data.root()});
    ASSERT_TRUE(saved.machineId);
    // The inode identifies the file itself. A save that puts a new file in place of the old one
    // changes it, which is how the second call is checked at the end.
    struct stat before {};
    ASSERT_EQ(::stat((data.root() / "settings.json").c_str(), &before), 0);

    Json j = Json::parse(first.body);
    EXPECT_EQ(j["machineId"], *saved.machineId);
    EXPECT_TRUE(j["customerCompanyBranchId"].is_null());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The keys are compared in sequence, so the order in which the command adds them is part of
    // what is checked; this order is not alphabetical.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"machineId", "customerCompanyBranchId", "specs", "installed", "runtimes"}));
    std::set<std::string> listed;
    for (auto& app : j["installed"]) {
        listed.insert(app["platform"].get<std::string>());
        EXPECT_EQ(app["version"], "1.2.0");
        EXPECT_EQ(app["releaseId"], "rel-1");
        EXPECT_TRUE(app["running"].is_null());
    }
    EXPECT_EQ(listed, (std::set<std::string>{"vexlo-edge", "vexlo-kds-renamed"}));
    // Both runtimes are reported even when absent. No marker was written for vexlo-postgres, so
    // its version is null, while vexlo-node takes 22.1.0 from its marker.
    EXPECT_EQ(to_compact(j["runtimes"]),
              R"([{"platform":"vexlo-postgres","version":null},{"platform":"vexlo-node","version":"22.1.0"}])");
    EXPECT_EQ(j["specs"]["arch"], "x86_64");
    for (const char* dir : {"apps", "backups", "downloads", "logs"}) EXPECT_TRUE(fs::is_directory(data.root() / dir));

    Answer second = call("local_state");
    EXPECT_EQ(Json::parse(second.body)["machineId"], *saved.machineId);
    struct stat after {};
    ASSERT_EQ(::stat((data.root() / "settings.json").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "settings.json was written again";
}

// An install the launcher's end cut short, as the next start undid it, is
// reported with its app under a key of its own; every other app's entry keeps
// exactly the keys it always had.
TEST_F(MachineStateTest, LocalStateReportsAnInterruptedInstallWithItsAppOnly) {
    const fs::path apps = data.root() / "apps";
    for (const char* app : {"vexlo-edge", "vexlo-kds", "vexlo-menu"})
        ASSERT_TRUE(write_release_marker(apps / app, ReleaseMarker{app, "1.0", "rel-1", "2026-01-02T03:04:05+00:00"}));
    const std::string record =
        R"({"fromVersion":"1.0","toVersion":"1.1","status":"rolled_back","recovery":["código restaurado do ZIP"],)"
        R"("undoneAt":"2026-03-01T10:00:00+00:00"})";
    write_file(apps / "vexlo-edge" / ".vexlo-interrupted-install.json", record);
    // This record has a status but none of the other fields. The app must still be listed, just
    // without the interruptedInstall key.
    write_file(apps / "vexlo-menu" / ".vexlo-interrupted-install.json", R"({"status":"rolled_back"})");

    Answer answer = call("local_state");
    ASSERT_TRUE(answer.ok) << answer.body;
    const Json state = Json::parse(answer.body);
    std::map<std::string, Json> by_app;
    for (const auto& app : state["installed"]) by_app[app["platform"].get<std::string>()] = app;
    // Must hold before the lookups below, because operator[] on the map would add an empty entry
    // for an app that was not listed.
    ASSERT_EQ(by_app.size(), 3u);
    // Both sides are parsed and printed again, so spacing does not count, but each field of the
    // record must arrive unchanged.
    EXPECT_EQ(to_compact(by_app["vexlo-edge"]["interruptedInstall"]), to_compact(Json::parse(record)));
    for (const char* plain : {"vexlo-kds", "vexlo-menu"}) {
        std::vector<std::string> keys;
        for (auto it = by_app[plain].begin(); it != by_app[plain].end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"platform", "version", "releaseId", "installedAt", "running"}))
            << plain;
    }
}

// Takes the settings lock first, starts local_state, and shows that it answers only after the lock
// is let go.
TEST_F(MachineStateTest, LocalStateHoldsTheSettingsLock) {
    std::promise<Answer> answered;
    {
        // Held in an optional so that reset() can release it in the middle of the block.
        auto lock = std::make_optional(settings_lock(Paths{data.root()}));
        ASSERT_TRUE(commands::invoke_handler(host.app(), "local_state", {"{}", false},
                                             [&](Answer a) { answered.set_value(std::move(a)); }));
        auto f = answered.get_future();
        // Another command must still be answered while local_state waits, so the wait may not hold
        // up the command loop.
        EXPECT_EQ(call("log_line", R"({"line":"x"})"), ok("null"));
        EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        // From here local_state can go on, and get() blocks until its answer arrives.
        lock.reset();
        EXPECT_TRUE(f.get().ok);
    }
}

TEST_F(MachineStateTest, SetBranchStoresTheTextUnchecked) {
    // Each round overwrites the branch of the one before, and local_state must give back the same
    // text.
    for (std::string branch : {"filial-7", ""}) {
        EXPECT_EQ(call("set_branch", Json{{"branchId", branch}}.dump()), ok("null"));
        EXPECT_EQ(Json::parse(call("local_state").body)["customerCompanyBranchId"], branch);
    }
}

TEST_F(MachineStateTest, DownloadFolderProposesTheLastFolderThenDownloadsThenHome) {
    TempDir home("vexlo-home");
    const fs::path config = home.path() / ".config";
    EnvOverride env({"HOME", "XDG_CONFIG_HOME"});
    ::setenv("HOME", home.path().c_str(), 1);
    // Ends in "apks/./", a spelling that any path clean-up would change, so the third case notices
    // if the stored text is normalised.
    const std::string last = (home.path() / "apks" / "." / "").string();
    fs::create_directories(home.path() / "apks");

    // The cases build on each other: each arrange step changes the home, config or settings left
    // by the previous ones, so their order matters.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Answer expected;
    } cases[] = {
        {"home when nothing else is known", [] {}, ok(Json(home.path().string()).dump())},
        {"the user's Downloads folder",
         [&] { write_file(config / "user-dirs.dirs", "# x\nXDG_DOWNLOAD_DIR=\"$HOME/Baixados\"\n"); },
         ok(Json((home.path() / "Baixados").string()).dump())},
        {"the last folder, exactly as stored",
         [&] {
             // Load, change and save happen under one lock, which ends with this lambda, before
             // the command is called.
             auto lock = settings_lock(Paths{data.root()});
             Settings s = settings_load(Paths{data.root()});
             s.lastDownloadDir = last;
             ASSERT_TRUE(settings_save(s, Paths{data.root()}));
         },
         ok(Json(last).dump())},
        {"Downloads again once the last folder is gone", [&] { fs::remove_all(home.path() / "apks"); },
         ok(Json((home.path() / "Baixados").string()).dump())},
        {"unknown without a home",
         [&] {
             // The stored last folder is already gone by now, so removing this file and HOME
             // leaves no source to propose from.
             fs::remove(config / "user-dirs.dirs");
             ::unsetenv("HOME");
         },
         err("unknown path")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(call("download_folder"), c.expected);
    }
}

}  // namespace
}  // namespace vexlo::test
