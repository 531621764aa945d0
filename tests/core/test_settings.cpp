#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/launcher_log.hpp"
#include "core/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

class SettingsFile : public ::testing::Test {
protected:
    test::TempDataDir data;
    Paths paths{data.root()};

    fs::path file() const { return paths.settings_file(); }
    void put(const std::string& bytes) { test::write_file(file(), bytes); }
    std::string log_text() const {
        return fs::exists(paths.launcher_log_file()) ? test::read_file(paths.launcher_log_file()) : std::string();
    }
};

void expect_defaults(const Settings& s) {
    EXPECT_EQ(s.customerCompanyBranchId, std::nullopt);
    EXPECT_EQ(s.machineId, std::nullopt);
    EXPECT_TRUE(s.shouldBeRunning.empty());
    EXPECT_EQ(s.lastDownloadDir, std::nullopt);
    EXPECT_FALSE(s.disableConnectAutoUpdate);
}

TEST_F(SettingsFile, MissingFileGivesTheDefaultsSilently) {
    expect_defaults(settings_load(paths));
    EXPECT_FALSE(fs::exists(data.root())) << "loading creates nothing";
}

TEST_F(SettingsFile, WritesTheExactPrettyForm) {
    Settings s;
    s.customerCompanyBranchId = "b1";
    s.machineId = "0a1b2c3d-0000-4000-a000-000000000000";
    should_be_running_add(s, "vexlo-edge");
    should_be_running_add(s, "vexlo-connect");
    ASSERT_TRUE(settings_save(s, paths));
    EXPECT_EQ(test::read_file(file()), "{\n"
                                       "  \"customerCompanyBranchId\": \"b1\",\n"
                                       "  \"machineId\": \"0a1b2c3d-0000-4000-a000-000000000000\",\n"
                                       "  \"shouldBeRunning\": [\n"
                                       "    \"vexlo-edge\",\n"
                                       "    \"vexlo-connect\"\n"
                                       "  ],\n"
                                       "  \"lastDownloadDir\": null,\n"
                                       "  \"disableConnectAutoUpdate\": false\n"
                                       "}");
    EXPECT_FALSE(fs::exists(data.root() / "settings.json.tmp"));
    for (const char* d : {"apps", "backups", "downloads", "logs"}) EXPECT_TRUE(fs::is_directory(data.root() / d));

    Settings back = settings_load(paths);
    EXPECT_EQ(back.customerCompanyBranchId, s.customerCompanyBranchId);
    EXPECT_EQ(back.machineId, s.machineId);
    EXPECT_EQ(back.shouldBeRunning, s.shouldBeRunning);
}

TEST_F(SettingsFile, EmptyListAndEscapedTexts) {
    Settings s;
    s.lastDownloadDir = "C:\\Users\\ana\\Transferências \"x\"";
    s.disableConnectAutoUpdate = true;
    ASSERT_TRUE(settings_save(s, paths));
    EXPECT_EQ(test::read_file(file()), "{\n"
                                       "  \"customerCompanyBranchId\": null,\n"
                                       "  \"machineId\": null,\n"
                                       "  \"shouldBeRunning\": [],\n"
                                       "  \"lastDownloadDir\": \"C:\\\\Users\\\\ana\\\\Transferências \\\"x\\\"\",\n"
                                       "  \"disableConnectAutoUpdate\": true\n"
                                       "}");
    EXPECT_EQ(settings_load(paths).lastDownloadDir, s.lastDownloadDir);
}

TEST_F(SettingsFile, MissingKeysTakeDefaultsAndUnknownKeysAreDropped) {
    put(R"({"machineId": "x", "foo": {"bar": [1, 2]}, "customerCompanyBranchId": null})");
    Settings s = settings_load(paths);
    EXPECT_EQ(s.machineId, "x");
    EXPECT_EQ(s.customerCompanyBranchId, std::nullopt);
    EXPECT_TRUE(s.shouldBeRunning.empty());
    ASSERT_TRUE(settings_save(s, paths));
    std::string text = test::read_file(file());
    EXPECT_EQ(text.find("foo"), std::string::npos);
    for (const char* key :
         {"customerCompanyBranchId", "machineId", "shouldBeRunning", "lastDownloadDir", "disableConnectAutoUpdate"})
        EXPECT_NE(text.find(fmt::format("\"{}\"", key)), std::string::npos) << key;
    EXPECT_FALSE(fs::exists(data.root() / "settings.json.bad"));
    EXPECT_EQ(log_text(), "");
}

TEST_F(SettingsFile, AFileThatDoesNotReadGivesDefaultsAndIsKeptAsBad) {
    const std::string cases[] = {
        R"({"shouldBeRunning": null, "machineId": "m"})",
        R"({"disableConnectAutoUpdate": "true", "machineId": "m"})",
        R"({"shouldBeRunning": ["vexlo-edge", 1]})",
        R"({"machineId": 7})",
        R"({"machineId": "m", "machineId": "n"})",
        R"({"machineId": "m"} {})",
        R"(["machineId"])",
        "null",
        "not json at all",
        "",
        "{\"machineId\": \"m\xFF\"}",
        // The parser alone would stop at the first NUL and take the padded file as valid.
        std::string("{\"machineId\": \"m\"}") + std::string(64, '\0'),
        "\xEF\xBB\xBF{\"machineId\": \"m\"}",
    };
    for (const auto& bytes : cases) {
        auto read = settings_from_json(bytes);
        ASSERT_FALSE(read) << bytes;
        EXPECT_EQ(read.error().kind(), Error::Kind::Failed) << bytes;

        test::TempDataDir fresh;
        Paths p{fresh.root()};
        test::write_file(p.settings_file(), bytes);
        expect_defaults(settings_load(p));
        EXPECT_EQ(test::read_file(fresh.root() / "settings.json.bad"), bytes) << bytes;
        EXPECT_EQ(test::read_file(p.settings_file()), bytes) << "the file itself is left for the next save";
        std::string log = test::read_file(p.launcher_log_file());
        EXPECT_NE(log.find("settings.json.bad"), std::string::npos) << log;

        // Reading the same damaged file again neither rewrites the copy nor logs again.
        expect_defaults(settings_load(p));
        EXPECT_EQ(test::read_file(p.launcher_log_file()), log) << bytes;
    }
}

// A file that exists but cannot be read may hold the machine id, the branch and
// the apps kept running as soon as it reads again (its rights are put back, the
// disk recovers): a change must not save the defaults over it.
TEST_F(SettingsFile, AFileThatCannotBeReadGivesDefaultsButRefusesAChange) {
    if (test::ran_current_test_unprivileged()) return;
    const std::string kept = "{\"machineId\": \"m\", \"shouldBeRunning\": [\"vexlo-edge\"]}";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::function<void(const fs::path&)> repair;
        std::string error;
    } cases[] = {
        {"no access", [](const fs::path& f) { fs::permissions(f, fs::perms::none); },
         [](const fs::path& f) { fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write); },
         Error::io_errno(EACCES).text()},
        {"a folder",
         [](const fs::path& f) {
             fs::rename(f, f.string() + ".aside");
             fs::create_directory(f);
         },
         [](const fs::path& f) {
             fs::remove(f);
             fs::rename(f.string() + ".aside", f);
         },
         Error::io_errno(EISDIR).text()},
        {"too large",
         [](const fs::path& f) { std::ofstream(f, std::ios::app) << std::string(kMaxSmallFileBytes, ' '); },
         [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - kMaxSmallFileBytes); }, "tem mais de 4 MB"},
    };
    for (const auto& c : cases) {
        test::TempDataDir fresh;
        Paths p{fresh.root()};
        test::write_file(p.settings_file(), kept);
        c.damage(p.settings_file());

        expect_defaults(settings_load(p));
        auto loaded = settings_load_for_change(p);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_NE(loaded.error().text().find(c.error), std::string::npos) << c.name << ": " << loaded.error().text();
        EXPECT_FALSE(fs::exists(fresh.root() / "settings.json.bad")) << c.name << ": nothing read, nothing copied";

        c.repair(p.settings_file());
        auto back = settings_load_for_change(p);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->machineId, "m") << c.name;
        EXPECT_EQ(back->shouldBeRunning, std::vector<std::string>{"vexlo-edge"}) << c.name;
    }
}

TEST_F(SettingsFile, AReadFaultIsLoggedOncePerDistinctFault) {
    auto lines = [&] {
        std::string log = log_text();
        return std::count(log.begin(), log.end(), '\n');
    };
    put("{}");
    fs::rename(file(), data.root() / "aside");
    fs::create_directory(file());
    for (int i = 0; i < 5; ++i) expect_defaults(settings_load(paths));
    EXPECT_EQ(lines(), 1) << log_text();
    EXPECT_NE(log_text().find("settings.json não pôde ser lido; usando os padrões: " + Error::io_errno(EISDIR).text()),
              std::string::npos)
        << log_text();

    // Another fault is news; so is the same fault again after the file read well.
    fs::remove(file());
    test::write_file(file(), std::string(kMaxSmallFileBytes + 1, ' '));
    for (int i = 0; i < 3; ++i) expect_defaults(settings_load(paths));
    EXPECT_EQ(lines(), 2) << log_text();
    EXPECT_NE(log_text().find(fmt::format("{} tem mais de 4 MB", file().string())), std::string::npos) << log_text();
    fs::remove(file());
    fs::rename(data.root() / "aside", file());
    settings_load(paths);
    fs::rename(file(), data.root() / "aside");
    fs::create_directory(file());
    settings_load(paths);
    settings_load(paths);
    EXPECT_EQ(lines(), 3) << log_text();
}

TEST_F(SettingsFile, ALaterDamagedFileReplacesTheKeptCopy) {
    put("garbage one");
    settings_load(paths);
    put("garbage two");
    settings_load(paths);
    EXPECT_EQ(test::read_file(data.root() / "settings.json.bad"), "garbage two");
}

TEST_F(SettingsFile, AFailedRenameReturnsIoAndLeavesNoTemporaryFile) {
    fs::create_directories(file() / "inner");
    expect_defaults(settings_load(paths));
    Settings s;
    s.customerCompanyBranchId = "b1";
    auto st = settings_save(s, paths);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Io);
    EXPECT_TRUE(st.error().text().starts_with("erro de arquivo: ")) << st.error().text();
    EXPECT_TRUE(fs::is_directory(file()));
    for (const auto& entry : fs::directory_iterator(data.root()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("settings.json.tmp")) << entry.path();
}

TEST_F(SettingsFile, ShouldBeRunningAddKeepsOrderWithoutDuplicates) {
    Settings s;
    should_be_running_add(s, "vexlo-edge");
    should_be_running_add(s, "vexlo-edge");
    should_be_running_add(s, "vexlo-menu");
    should_be_running_add(s, "Vexlo-edge");
    EXPECT_EQ(s.shouldBeRunning, (std::vector<std::string>{"vexlo-edge", "vexlo-menu", "Vexlo-edge"}));
}

TEST_F(SettingsFile, ConcurrentReadModifyWriteLosesNothing) {
    constexpr int kThreads = 6;
    constexpr int kEach = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                auto guard = settings_lock(paths);
                Settings s = settings_load(paths);
                should_be_running_add(s, fmt::format("app-{}-{}", t, i));
                // Every writer also changes another field, which must not be lost either.
                if (t == 0 && i == 0) s.customerCompanyBranchId = "b1";
                ASSERT_TRUE(settings_save(s, paths));
            }
        });
    }
    for (auto& th : threads) th.join();
    Settings s = settings_load(paths);
    std::set<std::string> ids(s.shouldBeRunning.begin(), s.shouldBeRunning.end());
    EXPECT_EQ(ids.size(), size_t(kThreads * kEach));
    EXPECT_EQ(s.shouldBeRunning.size(), size_t(kThreads * kEach));
    EXPECT_EQ(s.customerCompanyBranchId, "b1");
    EXPECT_FALSE(fs::exists(data.root() / "settings.json.bad"));
}

// A stop the disk refused is kept in memory: every load leaves the app out
// until a save writes the stop, and only for the data folder it was made in.
TEST_F(SettingsFile, AHeldStopIsLeftOutOfEveryLoadUntilASaveCarriesIt) {
    using Ids = std::vector<std::string>;
    const std::string on_disk = R"({"customerCompanyBranchId": "b1", "shouldBeRunning": ["vexlo-edge", "vexlo-menu"]})";
    put(on_disk);
    test::TempDataDir other_data;
    const Paths other{other_data.root()};
    test::write_file(other.settings_file(), on_disk);

    hold_unwanted(paths, "vexlo-edge");
    EXPECT_EQ(settings_load(paths).shouldBeRunning, Ids{"vexlo-menu"});
    auto for_change = settings_load_for_change(paths);
    ASSERT_TRUE(for_change);
    EXPECT_EQ(for_change->shouldBeRunning, Ids{"vexlo-menu"});
    EXPECT_EQ(for_change->customerCompanyBranchId, "b1");
    EXPECT_EQ(settings_load(other).shouldBeRunning, (Ids{"vexlo-edge", "vexlo-menu"})) << "another data folder";

    // A record that still names the app (not loaded from the file) writes it,
    // and the stop goes on holding.
    Settings stale;
    stale.shouldBeRunning = {"vexlo-edge"};
    ASSERT_TRUE(settings_save(stale, paths));
    EXPECT_TRUE(settings_load(paths).shouldBeRunning.empty());

    // The next change saved from a load writes the stop too; from then on the
    // file says it, so a hand edit that names the app again is read as written.
    Settings loaded = settings_load(paths);
    loaded.customerCompanyBranchId = "b2";
    ASSERT_TRUE(settings_save(loaded, paths));
    EXPECT_EQ(settings_from_json(test::read_file(file()))->shouldBeRunning, Ids{});
    put(on_disk);
    EXPECT_EQ(settings_load(paths).shouldBeRunning, (Ids{"vexlo-edge", "vexlo-menu"}));

    // Marking the app wanted again ends a hold at once, saved or not.
    hold_unwanted(paths, "vexlo-menu");
    EXPECT_EQ(settings_load(paths).shouldBeRunning, Ids{"vexlo-edge"});
    drop_unwanted_hold(paths, "vexlo-menu");
    EXPECT_EQ(settings_load(paths).shouldBeRunning, (Ids{"vexlo-edge", "vexlo-menu"}));
}

bool has_machine_id_shape(const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        size_t pos = i + 1;  // counted from 1
        char c = id[i];
        if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
            if (c != '-') return false;
        } else if (pos == 15) {
            if (c != '4') return false;
        } else if (pos == 20) {
            if (c != 'a') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

TEST(MachineId, ShapeOfAVersion4Uuid) {
    std::string digest;
    for (int i = 0; i < 32; ++i) digest.push_back(static_cast<char>(i));
    EXPECT_EQ(machine_id_from_digest(digest), "00010203-0405-4607-a809-0a0b0c0d0e0f");
    EXPECT_EQ(machine_id_from_digest(std::string(32, '\xFF')), "ffffffff-ffff-4fff-afff-ffffffffffff");

    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        Settings s;
        std::string id = ensure_machine_id(s);
        EXPECT_TRUE(has_machine_id_shape(id)) << id;
        EXPECT_EQ(s.machineId, id) << "stored in the record";
        EXPECT_EQ(ensure_machine_id(s), id) << "generated once";
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(MachineId, AnExistingIdIsKeptWhateverItsForm) {
    Settings s;
    s.machineId = "abc";
    EXPECT_EQ(ensure_machine_id(s), "abc");
    EXPECT_EQ(s.machineId, "abc");
}

}  // namespace
}  // namespace vexlo
