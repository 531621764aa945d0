// The contract between the caller and every command: names, argument reading,
// threads, panics.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "commands/command_fixture.hpp"
#include "support/http_server.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::core;

using DispatchTest = CommandTest;

TEST_F(DispatchTest, NamesMatchOnlyExactly) {
    for (std::string name : {"Stop_app", "stop_app ", "stop_ap", "", "STOP_APP", "log_line\n", "runtime_target2"}) {
        SCOPED_TRACE(name);
        bool replied = false;
        // An unknown name is reported by the return value alone, and the responder is left
        // uncalled. The caller therefore has to act on false, as no answer will follow. The names
        // tried differ from real ones by case, a trailing space or newline, a cut or an extra
        // character.
        EXPECT_FALSE(commands::invoke_handler(host.app(), name, {"{}", false}, [&](Answer) { replied = true; }));
        EXPECT_FALSE(replied);
    }
}

TEST_F(DispatchTest, AllThirtyThreeCommandsAreHandled) {
    // Raw bytes refuse every argument; the commands without arguments find no
    // data directory (the handle's was resolved without one), no adb and no
    // home, so nothing reaches the machine.
    EnvOverride bare({"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "PATH", "ANDROID_HOME", "ANDROID_SDK_ROOT",
                      "XDG_CONFIG_HOME", "USERPROFILE"});
    // Has to come after `bare`: the paths are resolved here from the environment as it is now, so
    // the handle keeps the lack of a data directory for every call below.
    host.app().set_paths(Paths::from_env());
    const char* names[] = {"log_line",
                           "stop_app",
                           "start_app",
                           "stop_all_apps",
                           "uninstall_app",
                           "open_app_folder",
                           "read_app_log",
                           "set_branch",
                           "local_state",
                           "disk_free_mb",
                           "ensure_disk_space",
                           "download_folder",
                           "app_settings",
                           "save_app_settings",
                           "session_load",
                           "session_save",
                           "session_clear",
                           "create_admin",
                           "can_create_admin",
                           "provision_database",
                           "rotate_database_password",
                           "install_release",
                           "install_runtime",
                           "download_artifact",
                           "connect_update_gate",
                           "cancel_install",
                           "runtime_target",
                           "runtime_platforms",
                           "adb_devices",
                           "adb_install",
                           "adb_restart",
                           "install_driver",
                           "driver_failed"};
    // Guards the list itself: a name dropped from it by accident would otherwise go unnoticed.
    EXPECT_EQ(std::size(names), 33u);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // One promise for each call, as some commands answer on another thread. Waiting for it
        // also keeps the promise alive until the callback, which holds a reference to it, has run.
        std::promise<void> answered;
        EXPECT_TRUE(commands::invoke_handler(host.app(), name, {"{}", true}, [&](Answer) { answered.set_value(); }));
        answered.get_future().wait();
    }
}

// One call and the refusal it must get. `raw` marks a payload that arrived as bytes and not as
// JSON text.
struct ArgCase {
    const char* name;
    const char* command;
    const char* args;
    bool raw = false;
    Answer expected;
};

TEST_F(DispatchTest, ArgumentsAreReadInTableOrderWithTheShellsTexts) {
    // Shared by the payloads that are no usable object. They are not reported as bad JSON: they
    // count as having no keys, so the first required one is named as missing.
    const std::string missing_platform =
        "invalid args `platform` for command `stop_app`: command stop_app missing required key platform";
    // Kept in a variable declared before the table because its case holds only the pointer from
    // c_str(). The platform sits under 300000 nested arrays.
    const std::string deep_platform =
        R"({"platform":)" + std::string(300000, '[') + "\"vexlo-edge\"" + std::string(300000, ']') + "}";
    // Arguments are read one after the other and reading stops at the first that fails. `{}` sent
    // to adb_install names `serial` and says nothing of `path`; once `serial` is given, the error
    // moves on to `path`.
    const ArgCase cases[] = {
        {"missing key", "stop_app", "{}", false, err(missing_platform)},
        {"payload not an object", "stop_app", "[\"vexlo-edge\"]", false, err(missing_platform)},
        {"payload not JSON", "stop_app", "{", false, err(missing_platform)},
        // The reader bounds nesting and refuses half a surrogate pair: such a
        // payload has none of the keys, and the call is answered.
        {"payload nested beyond the reader's bound", "stop_app", deep_platform.c_str(), false, err(missing_platform)},
        {"half a surrogate pair", "stop_app", R"({"platform":"\ud83d"})", false, err(missing_platform)},
        {"a key given twice", "stop_app", R"({"platform":"a","platform":"b"})", false, err(missing_platform)},
        {"number for a string", "stop_app", R"({"platform":5})", false,
         err("invalid args `platform` for command `stop_app`: invalid type: integer `5`, expected a string")},
        {"null for a required string", "stop_app", R"({"platform":null})", false,
         err("invalid args `platform` for command `stop_app`: invalid type: null, expected a string")},
        {"raw bytes", "stop_app", "", true,
         err("invalid args `platform` for command `stop_app`: command stop_app expected a value for key platform "
             "but the IPC call used a bytes payload")},
        {"first of two keys", "adb_install", "{}", false,
         err("invalid args `serial` for command `adb_install`: command adb_install missing required key serial")},
        {"second of two keys", "adb_install", R"({"serial":"emulator-5554"})", false,
         err("invalid args `path` for command `adb_install`: command adb_install missing required key path")},
        {"negative integer", "ensure_disk_space", R"({"neededBytes":-1})", false,
         err("invalid args `neededBytes` for command `ensure_disk_space`: invalid value: integer `-1`, expected u64")},
        {"fractional number", "ensure_disk_space", R"({"neededBytes":1.5})", false,
         err("invalid args `neededBytes` for command `ensure_disk_space`: invalid type: floating point `1.5`, "
             "expected u64")},
        {"optional of the wrong type", "connect_update_gate", R"({"installed":1})", false,
         err("invalid args `installed` for command `connect_update_gate`: invalid type: integer `1`, expected a "
             "string")},
        {"values not an object", "save_app_settings", R"({"platform":"vexlo-edge","values":[]})", false,
         err("invalid args `values` for command `save_app_settings`: invalid type: sequence, expected a map")},
        {"values with a number", "save_app_settings", R"({"platform":"vexlo-edge","values":{"PORT":8080}})", false,
         err("invalid args `values` for command `save_app_settings`: invalid type: integer `8080`, expected a "
             "string")},
        {"session without refreshToken", "session_save", R"({"session":{"accessToken":"a"}})", false,
         err("invalid args `session` for command `session_save`: missing field `refreshToken`")},
        {"sync command", "cancel_install", "{}", false,
         err("invalid args `platform` for command `cancel_install`: command cancel_install missing required key "
             "platform")},
        {"sync command, second key", "driver_failed", R"({"package":"zebra@1.0.0"})", false,
         err("invalid args `target` for command `driver_failed`: command driver_failed missing required key target")},
        {"request lacking url", "install_release",
         R"({"request":{"sha256":"00","app":"vexlo-edge","toVersion":"1.0.0","steps":[]}})", false,
         err("invalid args `request` for command `install_release`: missing field `url`")},
    };
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses call_full because it takes the raw flag along with the arguments.
        const Answer a = host.call_full(c.command, c.args, c.raw).answer;
        EXPECT_EQ(a, c.expected);
        // err() is given only a text, so the comparison above cannot name the kind expected, and
        // it is checked by itself.
        EXPECT_EQ(a.kind, "invalid_argument");
    }
    // Nothing ran: no app was touched, nothing was logged, no flag was left registered.
    EXPECT_FALSE(fs::exists(data.root() / "logs" / "launcher.log"));
    // The install_release case above named vexlo-edge and failed on its missing url. Had it
    // registered a cancel flag before reading its arguments, this cancel would be accepted.
    EXPECT_EQ(call("cancel_install", R"({"platform":"vexlo-edge"})"),
              err("nenhuma instalação de vexlo-edge em andamento"));
    EXPECT_TRUE(host.events().empty());
}

// Beside every error text goes its kind: a general error keeps its own, a
// command's own refusal is "failed"; an answer that is ok has none.
TEST_F(DispatchTest, EveryErrorAnswerCarriesItsKind) {
    // The cases take one error from each source: a general error with its own kind, a refusal by
    // the command itself, and an argument that does not read. The ok case expects an empty kind.
    const struct {
        const char* name;
        const char* command;
        const char* args;
        Answer expected;
        const char* kind;
    } cases[] = {
        {"general error", "start_app", R"({"platform":"../x"})", err("nome de aplicativo inválido: ../x"),
         "invalid_app_name"},
        {"a command's own refusal", "cancel_install", R"({"platform":"vexlo-edge"})",
         err("nenhuma instalação de vexlo-edge em andamento"), "failed"},
        {"an argument that does not read", "stop_app", R"({"platform":5})",
         err("invalid args `platform` for command `stop_app`: invalid type: integer `5`, expected a string"),
         "invalid_argument"},
        {"ok", "runtime_target", "{}", ok(R"("linux-x64")"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = call(c.command, c.args);
        EXPECT_EQ(a, c.expected);
        EXPECT_EQ(a.kind, c.kind);
    }
}

TEST_F(DispatchTest, ExtraKeysAndNullOptionalsAreIgnored) {
    // A key that the command does not know must not disturb the ones it does, whatever its value;
    // here it is a nested object.
    EXPECT_EQ(call("stop_app", R"({"platform":"vexlo-edge","extra":{"x":1}})"), ok("null"));
    EXPECT_EQ(call("stop_app", R"({"platform":"vexlo-edge"})"), ok("null"));
    // Compares two calls with each other and not with a fixed text, since the point is that an
    // absent optional and a null one mean the same.
    EXPECT_EQ(call("connect_update_gate", "{}"), call("connect_update_gate", R"({"installed":null,"latest":null})"));
}

TEST_F(DispatchTest, SyncCommandsAnswerOnTheCallingThreadAsyncOnesNever) {
    const auto me = std::this_thread::get_id();
    // `before_return` tells that the answer came before the handler returned, and the thread id
    // that no other thread gave it. Both are needed to call a command synchronous.
    for (const char* sync : {"runtime_target", "runtime_platforms"}) {
        Answered a = host.call_full(sync);
        EXPECT_TRUE(a.before_return) << sync;
        EXPECT_EQ(a.thread, me) << sync;
    }
    // Refused, as nothing is being installed for that platform, but a refusal from a sync command
    // must come before the return as well.
    Answered cancel = host.call_full("cancel_install", R"({"platform":"x"})");
    EXPECT_TRUE(cancel.before_return);
    Answered failed = host.call_full("driver_failed", R"({"package":"a@1","target":"b"})");
    EXPECT_EQ(failed.answer, ok("null"));
    EXPECT_TRUE(failed.before_return);
    Answered a = host.call_full("log_line", R"({"line":"x"})");
    // Only the thread is compared. An async answer may come before or after the handler returns,
    // so `before_return` would prove nothing here.
    EXPECT_NE(a.thread, me);
}

TEST_F(DispatchTest, ConstantCommandsAnswerWithoutADataDirectory) {
    // Must be in place before Paths::from_env() below, which reads these variables.
    EnvOverride no_data({"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"});
    host.app().set_paths(Paths::from_env());  // a start-up without a data directory
    EXPECT_EQ(call("runtime_target"), ok("\"linux-x64\""));
    EXPECT_EQ(call("runtime_platforms"), ok(R"(["vexlo-postgres","vexlo-node"])"));
    // The arguments given are complete, so what stops each command is the data directory. The
    // error is the same for all of them, whether or not they take arguments.
    for (auto [name, args] : {std::pair{"log_line", R"({"line":"x"})"}, std::pair{"local_state", "{}"},
                              std::pair{"set_branch", R"({"branchId":"b"})"},
                              std::pair{"stop_app", R"({"platform":"a"})"}, std::pair{"connect_update_gate", "{}"}})
        EXPECT_EQ(call(name, args), err("LOCALAPPDATA não está definida")) << name;
}

TEST_F(DispatchTest, AsyncCallsRunSideBySide) {
    // One call blocks on a store server that never answers; another answers meanwhile.
    auto server = std::make_unique<HttpServer>();
    // The route accepts the request and sends nothing back, not even the response head, so its
    // caller stays blocked for as long as the server lives.
    HttpRoute stall;
    stall.stall_before_head = true;
    server->route("/auth/bootstrap-admin", stall);
    // can_create_admin finds the app's server through the PORT in its .env file, which is how the
    // call is led to the test server.
    write_file(data.root() / "apps" / "vexlo-edge" / ".env", "PORT=" + std::to_string(server->port()) + "\n");
    std::promise<Answer> blocked;
    // Goes to the handler directly because `call` would wait for the answer, and this one must
    // stay open while another command runs.
    ASSERT_TRUE(commands::invoke_handler(host.app(), "can_create_admin", {"{}", false},
                                         [&](Answer a) { blocked.set_value(std::move(a)); }));
    // Until the request has reached the server the first command might not be blocked yet, and the
    // log_line below would prove nothing.
    ASSERT_TRUE(wait_until([&] { return server->request_count("/auth/bootstrap-admin") == 1; }));
    EXPECT_EQ(call("log_line", R"({"line":"enquanto isso"})"), ok("null"));
    auto pending = blocked.get_future();
    // A wait of zero only looks at the state: timeout means that the first call is still
    // unanswered after the second one finished.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    server.reset();  // releases the stalled answer
    // The broken-off request is answered as "no admin can be created" and not as an error.
    EXPECT_EQ(pending.get(), ok("false"));
}

// A session store whose every operation throws what it is given.
template <class Ex>
class ThrowingStore final : public commands::SessionStore {
public:
    // Throws a copy of the stored value on each operation, with the type given as Ex. The tests
    // use a std::runtime_error, which carries a text, and an int, which has none.
    explicit ThrowingStore(Ex e) : e_(std::move(e)) {}
    core::Result<std::optional<std::string>> read() override { throw e_; }
    core::Status write(std::string_view) override { throw e_; }
    core::Status remove() override { throw e_; }

private:
    Ex e_;
};

// Kept at namespace scope because the hook is a plain function and has no object to store its
// messages in.
std::vector<std::string> g_hooked;
void record_panic(const std::string& message) { g_hooked.push_back(message); }

TEST_F(DispatchTest, APanicIsAnsweredHandedToTheHookAndLeavesTheRestWorking) {
    // The list outlives the test, so a repeated run in the same process would otherwise start with
    // old messages and fail the size check.
    g_hooked.clear();
    commands::set_panic_hook(record_panic);
    host.app().manage<commands::SessionStore>(
        std::make_shared<ThrowingStore<std::runtime_error>>(std::runtime_error("chave \"quebrada\"\n")));
    Answer a = call("session_load");
    EXPECT_FALSE(a.ok);
    // The message has quotes and a line break on purpose. The answer shows it quoted and escaped,
    // with \" and \n written out, while the hook below gets the raw text.
    EXPECT_TRUE(std::regex_match(a.body, std::regex(R"(task [0-9]+ panicked with message "chave \\"quebrada\\"\\n")")))
        << a.body;
    ASSERT_EQ(g_hooked.size(), 1u);
    EXPECT_EQ(g_hooked[0], "chave \"quebrada\"\n");

    host.app().manage<commands::SessionStore>(std::make_shared<ThrowingStore<int>>(7));
    Answer b = call("session_clear");
    // An int has no message to quote, so the text ends right after "panicked".
    EXPECT_TRUE(std::regex_match(b.body, std::regex(R"(task [0-9]+ panicked)"))) << b.body;
    // Eight characters are "task " and the three that follow, which holds the whole number up to
    // 999: "task 12 " against "task 13 ".
    EXPECT_NE(a.body.substr(0, 8), b.body.substr(0, 8));  // each task has its own number

    // The hook is process-wide and is taken out again, so later tests do not add to the list. The
    // two calls that follow are one async and one sync command, to show that both ways still work
    // after the panics.
    commands::set_panic_hook(nullptr);
    EXPECT_EQ(call("log_line", R"({"line":"ainda vivo"})"), ok("null"));
    EXPECT_EQ(call("runtime_target"), ok("\"linux-x64\""));
}

}  // namespace
}  // namespace vexlo::test
