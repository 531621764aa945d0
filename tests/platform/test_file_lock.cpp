// The lock between processes that share a data folder: while one holds it a
// second waits (a file in use), the holder's end frees it, and the lock file
// itself is created but never written through a link.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/file_lock.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::platform {
namespace {

namespace fs = std::filesystem;

// Whether another process finds the lock free: util-linux flock(1), told not to wait.
bool free_for_another_process(const fs::path& lock_file) {
    SpawnRequest req;
    req.program = "flock";
    req.args = {"--nonblock", "--exclusive", lock_file.string(), "true"};
    auto child = spawn_child(req);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return false;
    auto exit = wait_child(child->pid);
    EXPECT_TRUE(exit);
    return exit && exit->code == 0;
}

TEST(FileLock, AnotherProcessIsKeptOutWhileTheLockIsHeld) {
    test::TempDir t;
    const fs::path file = t.path() / "settings.lock";
    {
        auto lock = FileLock::acquire(file);
        ASSERT_TRUE(lock) << lock.error().message();
        EXPECT_TRUE(lock->held());
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_FALSE(free_for_another_process(file));

        FileLock moved = std::move(*lock);
        EXPECT_TRUE(moved.held());
        EXPECT_FALSE(lock->held());
        EXPECT_FALSE(free_for_another_process(file));
    }
    EXPECT_TRUE(free_for_another_process(file));
    EXPECT_TRUE(fs::exists(file)) << "the lock file stays";
}

TEST(FileLock, AWaiterGetsTheLockWhenTheHoldingProcessIsKilled) {
    test::TempDir t;
    const fs::path file = t.path() / "settings.lock";
    SpawnRequest req;
    // The shell takes the lock on descriptor 9 and becomes sleep, which keeps it.
    req.program = "sh";
    req.args = {"-c", "exec 9>>\"$0\" && flock --exclusive 9 && exec sleep 60", file.string()};
    auto holder = spawn_child(req);
    ASSERT_TRUE(holder) << holder.error().message();
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(file) && !free_for_another_process(file); }));

    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        auto lock = FileLock::acquire(file);
        EXPECT_TRUE(lock);
        acquired = true;
    });
    EXPECT_FALSE(test::wait_until([&] { return acquired.load(); }, std::chrono::milliseconds(200)));
    EXPECT_FALSE(kill_child(holder->pid));
    ASSERT_TRUE(wait_child(holder->pid));
    waiter.join();
    EXPECT_TRUE(acquired);
}

TEST(FileLock, RefusalsComeBackAsTheSystemsError) {
    test::TempDir t;
    fs::create_symlink(t.path() / "elsewhere", t.path() / "link.lock");
    fs::create_directory(t.path() / "dir.lock");
    struct Case {
        fs::path file;
        int error;
    } cases[] = {
        {t.path() / "missing" / "x.lock", ENOENT},
        {t.path() / "link.lock", ELOOP},
        {t.path() / "dir.lock", EISDIR},
    };
    for (const auto& c : cases) {
        auto lock = FileLock::acquire(c.file);
        ASSERT_FALSE(lock) << c.file;
        EXPECT_EQ(lock.error().value(), c.error) << c.file;
    }
    EXPECT_FALSE(fs::exists(t.path() / "elsewhere"));
}

}  // namespace
}  // namespace vexlo::platform
