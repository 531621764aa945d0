// The bridge's wire format: which posted messages are taken, and the scripts
// that settle a call or deliver an event in the page.
#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace vexlo::shell {
namespace {

TEST(Bridge, PostedMessagesAreTakenOnlyWhenWellFormed) {
    struct Case {
        const char* text;
        bool taken;
        const char* cmd;
        const char* args;
        bool raw;
    };
    const Case cases[] = {
        {R"({"token":"t","id":1,"cmd":"log_line","args":{"line":"olá"}})", true, "log_line", R"({"line":"olá"})", false},
        {R"({"token":"t","id":2,"cmd":"local_state"})", true, "local_state", "{}", false},
        {R"({"token":"t","id":3,"cmd":"adb_install","rawBytes":true})", true, "adb_install", "", true},
        {R"({"token":"t","id":4,"cmd":"stop_app","args":5})", true, "stop_app", "5", false},
        {R"({"id":5,"cmd":"log_line"})", false, "", "", false},
        {R"({"token":"t","cmd":"log_line"})", false, "", "", false},
        {R"({"token":"t","id":-1,"cmd":"log_line"})", false, "", "", false},
        {R"({"token":"t","id":1,"cmd":7})", false, "", "", false},
        {R"(["token"])", false, "", "", false},
        {"not json", false, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = parse_bridge_message(c.text);
        ASSERT_EQ(m.has_value(), c.taken);
        if (!c.taken) continue;
        EXPECT_EQ(m->token, "t");
        EXPECT_EQ(m->cmd, c.cmd);
        EXPECT_EQ(m->args, c.args);
        EXPECT_EQ(m->raw_bytes, c.raw);
    }
}

TEST(Bridge, AnswersAndEventsBecomeScriptsWithTextSafelyQuoted) {
    EXPECT_EQ(answer_script(7, true, R"({"a":1})"), R"(window.__VEXLO_IPC__ && window.__VEXLO_IPC__._answer(7, true, {"a":1});)");
    EXPECT_EQ(answer_script(8, true, ""), "window.__VEXLO_IPC__ && window.__VEXLO_IPC__._answer(8, true, null);");
    // An error text is data, never code, whatever it holds.
    EXPECT_EQ(answer_script(9, false, "x\"); alert(1); (\"\u2028"),
              R"(window.__VEXLO_IPC__ && window.__VEXLO_IPC__._answer(9, false, "x\"); alert(1); (\"\u2028");)");
    EXPECT_EQ(event_script("driver:ensure", R"({"package":"p","target":"t"})"),
              R"(window.__VEXLO_IPC__ && window.__VEXLO_IPC__._event("driver:ensure", {"package":"p","target":"t"});)");
}

TEST(Bridge, TheInjectedScriptCarriesTheTokenAndServesOnlyTheLauncherPage) {
    std::string script = bridge_script("abc123", "");
    EXPECT_NE(script.find(R"(var token = "abc123";)"), std::string::npos);
    EXPECT_NE(script.find(R"(location.protocol !== "app:")"), std::string::npos);
    EXPECT_NE(script.find("window.webkit.messageHandlers.vexlo"), std::string::npos);
    EXPECT_EQ(script.find("__TOKEN__"), std::string::npos);
    EXPECT_NE(bridge_script("t", "http://localhost:1420").find(R"(var devOrigin = "http://localhost:1420";)"),
              std::string::npos);
}

}  // namespace
}  // namespace vexlo::shell
