// settings.json and the apps' .env files edited at the same time by several
// programs on one data folder (the file_editor helper runs the launcher's own
// read-modify-write) and by a thread of this one, while readers keep reading:
// no edit is lost and no reader ever sees an empty or partial file.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/env_file.hpp"
#include "core/fs_util.hpp"
#include "core/settings.hpp"
#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

namespace fs = std::filesystem;

constexpr int kProcesses = 4;
constexpr int kEditsEach = 40;

fs::path file_editor() { return fs::path(VEXLO_TEST_BIN_DIR) / "file_editor"; }

struct SharedFileCase {
    const char* name;
    // The helper's arguments for one writer.
    std::function<std::vector<std::string>(const Paths&, const std::string& tag)> editor_args;
    // The same edit from this process.
    std::function<bool(const Paths&, const std::string& tag, int i)> edit_here;
    // A reading of the file as a reader sees it: true when it is whole.
    std::function<bool(const std::string& bytes)> whole;
    // After all writers: every edit is there.
    std::function<void(const Paths&, const std::vector<std::string>& tags)> check_all;
    std::function<fs::path(const Paths&)> file;
};

std::vector<SharedFileCase> cases() {
    SharedFileCase settings{
        "settings.json",
        [](const Paths&, const std::string& tag) {
            return std::vector<std::string>{"settings", tag, std::to_string(kEditsEach)};
        },
        [](const Paths& paths, const std::string& tag, int i) {
            auto lock = settings_lock(paths);
            Settings s = settings_load(paths);
            should_be_running_add(s, fmt::format("{}-{}", tag, i));
            return settings_save(s, paths).has_value();
        },
        [](const std::string& bytes) { return settings_from_json(bytes).has_value(); },
        [](const Paths& paths, const std::vector<std::string>& tags) {
            Settings s = settings_load(paths);
            std::set<std::string> ids(s.shouldBeRunning.begin(), s.shouldBeRunning.end());
            for (const auto& tag : tags)
                for (int i = 0; i < kEditsEach; ++i)
                    EXPECT_TRUE(ids.contains(fmt::format("{}-{}", tag, i))) << tag << i;
            EXPECT_EQ(s.shouldBeRunning.size(), tags.size() * kEditsEach);
        },
        [](const Paths& paths) { return paths.settings_file(); },
    };
    SharedFileCase env{
        ".env",
        [](const Paths& paths, const std::string& tag) {
            return std::vector<std::string>{"env", paths.env_file("vexlo-edge").string(), tag,
                                            std::to_string(kEditsEach)};
        },
        [](const Paths& paths, const std::string& tag, int i) {
            return env_file_upsert(paths.env_file("vexlo-edge"),
                                   EnvMap{{fmt::format("KEY_{}_{}", tag, i), std::to_string(i)}})
                .has_value();
        },
        // Every line a whole entry, the last one ended.
        [](const std::string& bytes) {
            if (bytes.empty() || !bytes.ends_with('\n')) return false;
            size_t start = 0;
            while (start < bytes.size()) {
                size_t nl = bytes.find('\n', start);
                if (!parse_env_line(std::string_view(bytes).substr(start, nl - start))) return false;
                start = nl + 1;
            }
            return true;
        },
        [](const Paths& paths, const std::vector<std::string>& tags) {
            EnvMap all = env_file_read(paths.env_file("vexlo-edge"));
            for (const auto& tag : tags)
                for (int i = 0; i < kEditsEach; ++i)
                    EXPECT_EQ(all[fmt::format("KEY_{}_{}", tag, i)], std::to_string(i)) << tag << i;
            EXPECT_EQ(all.size(), tags.size() * kEditsEach);
        },
        [](const Paths& paths) { return paths.env_file("vexlo-edge"); },
    };
    return {settings, env};
}

TEST(SharedFileEdits, SeveralProgramsEditingOneFileLoseNothingAndReadersSeeWholeFiles) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        test::TempDataDir data;
        Paths paths{data.root()};
        fs::create_directories(c.file(paths).parent_path());

        std::vector<std::string> tags;
        std::vector<int> pids;
        for (int p = 0; p < kProcesses; ++p) {
            tags.push_back(fmt::format("p{}", p));
            platform::SpawnRequest request;
            request.program = file_editor().string();
            request.args = c.editor_args(paths, tags.back());
            request.stderr_to = platform::ChildStdio::append_to(data.local_app_data() / "editor-errors.txt");
            auto child = platform::spawn_child(request);
            ASSERT_TRUE(child) << child.error().message();
            pids.push_back(child->pid);
        }

        std::atomic<bool> writing{true};
        std::atomic<int> reads{0}, bad_reads{0};
        std::string first_bad;
        std::thread reader([&] {
            while (writing) {
                auto bytes = read_text_file(c.file(paths));
                if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) continue;  // not written yet
                ++reads;
                if (!bytes || !c.whole(*bytes)) {
                    if (bad_reads++ == 0) first_bad = bytes ? *bytes : bytes.error().message();
                }
            }
        });
        tags.push_back("here");
        for (int i = 0; i < kEditsEach; ++i) EXPECT_TRUE(c.edit_here(paths, "here", i)) << i;

        for (int pid : pids) {
            auto status = platform::wait_child(pid);
            ASSERT_TRUE(status);
            EXPECT_EQ(status->code, 0) << "a writer failed: "
                                       << test::read_file(data.local_app_data() / "editor-errors.txt");
        }
        writing = false;
        reader.join();

        EXPECT_GT(reads.load(), 0);
        EXPECT_EQ(bad_reads.load(), 0) << "first bad reading: [" << first_bad << "]";
        c.check_all(paths, tags);
        // Only the file and its lock file are left beside it: no temporary file.
        for (const auto& entry : fs::directory_iterator(c.file(paths).parent_path())) {
            std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.find(".tmp") != std::string::npos) << name;
        }
    }
}

}  // namespace
}  // namespace vexlo
