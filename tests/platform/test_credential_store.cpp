// The user's credential store, over the real Secret Service: gnome-keyring on a
// private session bus, as the session commands' tests run it
// (tests/commands/test_session.cpp). One secret per (service, account); a
// missing entry reads as none and deletes as success; without a store every
// call reports the store's own error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "platform/child_process.hpp"
#include "platform/credential_store.hpp"
#include "platform/self_exe.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::platform {
namespace {

namespace fs = std::filesystem;

// The tests store under this service with the accounts "session" and "other". A second service
// reuses the account "session", so that only the service name tells those two entries apart.
constexpr const char* kService = "com.qarnelix.launcher.contract";

// The steps build on one another: each acts on the store the step before left, so their order
// matters. After each one all three entries are read back, which shows a write or a delete that
// reached a neighbour. The variable is set by run_self, and without it the test skips before
// touching any store.
TEST(CredentialStore, EntriesAreKeptPerServiceAndAccount) {
    if (!std::getenv("VEXLO_TEST_KEYRING_CHILD")) GTEST_SKIP() << "runs only inside the keyring session";
    using Read = std::optional<std::string>;
    struct Step {
        const char* what;
        std::function<std::expected<void, std::string>()> act;
        // An empty optional expects a read that succeeds and finds no entry. A read that fails is
        // something else and stops the test at the ASSERT on got.
        Read session, other_account, other_service;  // what each entry reads afterwards
    } steps[] = {
        {"nothing stored", [] { return std::expected<void, std::string>{}; }, {}, {}, {}},
        {"deleting a missing entry", [] { return credential_delete(kService, "session"); }, {}, {}, {}},
        {"first write", [] { return credential_write(kService, "session", "senha-ç-1"); }, "senha-ç-1", {}, {}},
        {"replaced", [] { return credential_write(kService, "session", "{\"a\":2}"); }, "{\"a\":2}", {}, {}},
        {"another account", [] { return credential_write(kService, "other", "x"); }, "{\"a\":2}", "x", {}},
        {"another service", [] { return credential_write("com.qarnelix.other", "session", "y"); }, "{\"a\":2}", "x",
         "y"},
        {"deleted", [] { return credential_delete(kService, "session"); }, {}, "x", "y"},
        {"deleted again", [] { return credential_delete(kService, "session"); }, {}, "x", "y"},
    };
    for (const auto& s : steps) {
        auto done = s.act();
        ASSERT_TRUE(done) << s.what << ": " << done.error();
        struct Entry {
            const char* service;
            const char* account;
            const Read& want;
        } entries[] = {{kService, "session", s.session},
                       {kService, "other", s.other_account},
                       {"com.qarnelix.other", "session", s.other_service}};
        for (const auto& e : entries) {
            auto got = credential_read(e.service, e.account);
            ASSERT_TRUE(got) << s.what << ": " << got.error();
            EXPECT_EQ(*got, e.want) << s.what << ": " << e.service << " " << e.account;
        }
    }
    (void)credential_delete(kService, "other");
    (void)credential_delete("com.qarnelix.other", "session");
}

// The second round shows that a failed first call does not make later ones succeed or lose their
// message. Within a round, the write and the delete must give the same text as that round's read.
TEST(CredentialStore, WithoutAStoreEveryCallGivesItsError) {
    if (!std::getenv("VEXLO_TEST_NO_SECRET_SERVICE")) GTEST_SKIP() << "runs only in a process without a session bus";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto read = credential_read(kService, "session");
        ASSERT_FALSE(read);
        EXPECT_FALSE(read.error().empty());
        auto written = credential_write(kService, "session", "x");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), read.error()) << "the set-up's failure is kept";
        auto deleted = credential_delete(kService, "session");
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), read.error());
    }
}

// Runs one of the tests above in a fresh process of this program, in the
// environment it needs; its keyring files go to a temporary home.
void run_self(const std::string& filter, bool keyring) {
    // Declared first so that it is destroyed last: the child's home has to exist until the child
    // has been waited for.
    test::TempDir home("vexlo-keyring");
    fs::create_directories(home.path() / "run");
    // A runtime directory is expected to be open to its owner alone, whatever the umask gave it.
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    auto self = current_exe_path();
    ASSERT_TRUE(self);
    SpawnRequest req;
    req.env = {{"HOME", home.path().string()},
               {"XDG_DATA_HOME", (home.path() / "data").string()},
               {"XDG_RUNTIME_DIR", (home.path() / "run").string()}};
    if (keyring) {
        req.env.emplace_back("VEXLO_TEST_KEYRING_CHILD", "1");
        req.program = "/usr/bin/dbus-run-session";
        // The word after the script becomes $0, so the program's path is not parsed as shell text.
        // The filter is joined to the script itself and must hold no shell characters. "&&" keeps
        // the tests from running without a keyring, and exec makes the test program's exit code
        // the shell's own.
        req.args = {
            "--", "/bin/sh", "-c",
            "printf 'senha-de-teste' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
            "--gtest_filter=" +
                filter,
            self->string()};
    } else {
        req.env.emplace_back("VEXLO_TEST_NO_SECRET_SERVICE", "1");
        // Nothing creates a socket at this path, so connecting to the bus fails even when the
        // parent runs inside a desktop session.
        req.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
        req.program = self->string();
        req.args = {"--gtest_filter=" + filter};
    }
    req.stdout_to = ChildStdio::pipe();
    req.stderr_to = ChildStdio::same_as_stdout();
    auto child = spawn_child(req);
    ASSERT_TRUE(child) << child.error().message();
    ChildPipes pipes(*child, "");
    while (!pipes.outputs_closed()) ASSERT_FALSE(pipes.pump(pipes.max_wait(std::chrono::milliseconds(1000))));
    // Waiting comes after the outputs have closed: a child blocked on a full pipe would not exit,
    // and both sides would hang.
    auto exit = wait_child(child->pid);
    pipes.child_reaped();
    ASSERT_TRUE(exit);
    const std::string& out = pipes.stdout_bytes();
    EXPECT_EQ(exit->code, 0) << out;
    // Exit code 0 is not enough, because a skipped test or a filter that matches nothing also
    // exits with 0. Such a run prints "0 tests" here, so the count proves that the chosen test
    // really ran.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(CredentialStore, RealKeyringInAPrivateSession) {
    if (std::getenv("VEXLO_TEST_KEYRING_CHILD") || std::getenv("VEXLO_TEST_NO_SECRET_SERVICE"))
        GTEST_SKIP() << "this is the child";
    // A missing tool skips the test instead of failing it; GTEST_SKIP returns from the whole test,
    // not just from the loop.
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
        if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    run_self("CredentialStore.EntriesAreKeptPerServiceAndAccount", true);
}

// Needs no tools, unlike the keyring test, since the child runs this program directly. The guard
// keeps a child from starting children of its own.
TEST(CredentialStore, NoSessionBus) {
    if (std::getenv("VEXLO_TEST_KEYRING_CHILD") || std::getenv("VEXLO_TEST_NO_SECRET_SERVICE"))
        GTEST_SKIP() << "this is the child";
    run_self("CredentialStore.WithoutAStoreEveryCallGivesItsError", false);
}

}  // namespace
}  // namespace vexlo::platform
