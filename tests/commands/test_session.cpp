// session_load, session_save and session_clear: over a store in memory, and
// over the real Secret Service (gnome-keyring on a private session bus).
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/command_fixture.hpp"
#include "core/process_runner.hpp"
#include "platform/self_exe.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::core;

// Compared byte for byte with what session_load answers and with what the keyring holds, so key
// order and the lack of spaces count.
const std::string kPair = R"({"accessToken":"acc-1","refreshToken":"ref-1"})";

// A store that holds a given secret, or fails every operation with a text.
class ScriptedStore final : public commands::SessionStore {
public:
    // Empty means that nothing is stored, which read() reports as success with no value and not as
    // a failure.
    std::optional<std::string> secret;
    // While set, each operation returns this text before touching the secret, so a failed write or
    // remove leaves the stored value as it was.
    std::optional<std::string> failure;
    core::Result<std::optional<std::string>> read() override {
        if (failure) return core::fail_with(*failure);
        return secret;
    }
    core::Status write(std::string_view s) override {
        if (failure) return core::fail_with(*failure);
        secret = std::string(s);
        return {};
    }
    core::Status remove() override {
        if (failure) return core::fail_with(*failure);
        secret.reset();
        return {};
    }
};

using SessionTest = CommandTest;

TEST_F(SessionTest, SaveLoadClearInOrder) {
    // All steps run on one store, so each expected answer depends on the steps before it. The
    // first save has its keys in another order and an extra one; the second must replace it whole.
    struct Step {
        const char* cmd;
        std::string args;
        Answer expected;
    } steps[] = {
        {"session_clear", "{}", ok("null")},  // never stored
        {"session_load", "{}", ok("null")},
        {"session_save", R"({"session":{"refreshToken":"ref-0","accessToken":"acc-0","user":"x"}})", ok("null")},
        {"session_save", R"({"session":)" + kPair + "}", ok("null")},
        {"session_load", "{}", ok(kPair)},  // the second pair, keys in record order
        {"session_clear", "{}", ok("null")},
        {"session_load", "{}", ok("null")},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.cmd) + " " + s.args);
        EXPECT_EQ(call(s.cmd, s.args), s.expected);
    }
}

TEST_F(SessionTest, StoredSecretsAreJudgedWithoutQuotingThem) {
    // The test keeps its own pointer to the store the commands use, so it can swap the secret
    // between calls and look at it afterwards.
    auto store = std::make_shared<ScriptedStore>();
    host.app().manage<commands::SessionStore>(store);
    // The columns point at where reading stopped. In the second case the closing brace is
    // character 28, and in the third it is character 49. For the bare text, "t" could begin true,
    // but the "o" at column 2 cannot follow. The token text sits in values, in a key and after the
    // object, so a message that quotes its input would show it.
    struct Case {
        const char* name;
        std::string secret;
        std::optional<Answer> expected;  // none: any "sessão ilegível" text
    } cases[] = {
        {"extra key", R"({"accessToken":"a","refreshToken":"r","exp":1})",
         ok(R"({"accessToken":"a","refreshToken":"r"})")},
        {"only accessToken", R"({"accessToken":"tok-secret"})",
         err("sessão ilegível: missing field `refreshToken` at line 1 column 28")},
        {"token not a string", R"({"accessToken":"tok-secret","refreshToken":12345})",
         err("sessão ilegível: invalid type: integer, expected a string at line 1 column 49")},
        {"a bare string", R"("tok-secret")",
         err("sessão ilegível: invalid type: string, expected struct Session at line 1 column 12")},
        {"not JSON", "tok-secret",
         err("sessão ilegível: parse error at line 1, column 2: syntax error while parsing value - invalid literal")},
        {"text after the object", R"({"accessToken":"a","refreshToken":"r"} tok-secret)", std::nullopt},
        {"duplicate key", R"({"accessToken":"a","tok-secret":1,"tok-secret":2,"refreshToken":"r"})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->secret = c.secret;
        Answer a = call("session_load");
        if (c.expected) {
            EXPECT_EQ(a, *c.expected);
        }
        // Checked for each answer, including those whose exact text is left open, since parser
        // messages may quote the input.
        EXPECT_EQ(a.body.find("tok-secret"), std::string::npos) << a.body;
        if (!c.expected || !a.ok) {
            EXPECT_TRUE(a.body.starts_with("sessão ilegível: ")) << a.body;
        }
        // A load that cannot read the entry must neither delete nor rewrite it.
        EXPECT_EQ(store->secret, c.secret) << "the entry is left as it is";
    }
    // From here on the store itself fails. These answers need another prefix than an unreadable
    // session, and they do carry the store's own text.
    store->failure = "org.freedesktop.DBus.Error.ServiceUnknown";
    for (const char* cmd : {"session_load", "session_clear"})
        EXPECT_EQ(call(cmd), err("chaveiro do sistema indisponível: org.freedesktop.DBus.Error.ServiceUnknown")) << cmd;
    EXPECT_EQ(call("session_save", R"({"session":)" + kPair + "}"),
              err("chaveiro do sistema indisponível: org.freedesktop.DBus.Error.ServiceUnknown"));
}

// Inside a private session bus with an unlocked gnome-keyring (see below).
TEST(SecretService, SaveLoadClearThroughTheKeyring) {
    if (!std::getenv("VEXLO_TEST_KEYRING_CHILD")) GTEST_SKIP() << "runs only inside the keyring session";
    TempDataDir data;
    CommandHarness host;
    host.app().manage<commands::SessionStore>(commands::credential_session_store());
    // Clearing an empty keyring must succeed, both here and after the entry has been removed at
    // the end.
    EXPECT_EQ(host.call("session_clear"), ok("null"));
    EXPECT_EQ(host.call("session_load"), ok("null"));
    EXPECT_EQ(host.call("session_save", R"({"session":{"accessToken":"acc-0","refreshToken":"ref-0"}})"), ok("null"));
    EXPECT_EQ(host.call("session_save", R"({"session":)" + kPair + "}"), ok("null"));
    EXPECT_EQ(host.call("session_load"), ok(kPair));
    // One item, under the agreed attributes, holding the compact pair.
    auto found =
        run_process("secret-tool", {"lookup", "service", "com.qarnelix.launcher", "account", "session"}, {}, 30000);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stdout_text, kPair);
    EXPECT_EQ(host.call("session_clear"), ok("null"));
    EXPECT_EQ(host.call("session_load"), ok("null"));
    EXPECT_EQ(host.call("session_clear"), ok("null"));
}

// Runs this same test binary again inside a private bus with its own keyring, and lets it execute
// only the test above.
TEST(SecretService, RealKeyringInAPrivateSession) {
    if (std::getenv("VEXLO_TEST_KEYRING_CHILD")) GTEST_SKIP() << "this is the child";
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"})
        if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    // The keyring's files go to a temporary home, never the real one.
    TempDir home("vexlo-keyring");
    fs::create_directories(home.path() / "run");
    // The XDG rules require the runtime directory to be accessible to its owner alone.
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    auto self = platform::current_exe_path();
    ASSERT_TRUE(self);
    ProcessOptions options;
    // The first variable turns the child test's skip into a run; the others point the keyring's
    // files and sockets into the temporary home.
    options.env = {{"VEXLO_TEST_KEYRING_CHILD", "1"},
                   {"HOME", home.path().string()},
                   {"XDG_DATA_HOME", (home.path() / "data").string()},
                   {"XDG_RUNTIME_DIR", (home.path() / "run").string()}};
    auto out = run_process(
        "/usr/bin/dbus-run-session",
        {"--", "/bin/sh", "-c",
         "printf 'senha-de-teste' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
         "--gtest_filter=SecretService.SaveLoadClearThroughTheKeyring",
         self->string()},
        options, 120000);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->code, 0) << out->stdout_text << out->stderr_text;
    // Exit code 0 is not enough: a run that skips its test or matches none also ends with 0, but
    // does not report one passed test.
    EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text;
}

}  // namespace
}  // namespace vexlo::test
