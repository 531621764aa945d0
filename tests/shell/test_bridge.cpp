// The bridge's wire format: which posted messages are taken, and the scripts
// that settle a call or deliver an event in the page.
#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace vexlo::shell {
namespace {

TEST(Bridge, PostedMessagesAreTakenOnlyWhenWellFormed) {
    struct Case {
        std::string text;
        bool taken;
        const char* cmd;
        std::string args;
        bool raw;
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const Case cases[] = {
        {R"({"token":"t","id":1,"cmd":"log_line","args":"{\"line\":\"olá\"}"})", true, "log_line", R"({"line":"olá"})",
         false},
        {R"({"token":"t","id":2,"cmd":"local_state"})", true, "local_state", "{}", false},
        {R"({"token":"t","id":3,"cmd":"adb_install","rawBytes":true})", true, "adb_install", "", true},
        {R"({"token":"t","id":4,"cmd":"stop_app","args":"5"})", true, "stop_app", "5", false},
        // Arguments the command's reader refuses still reach it, so the call is answered.
        {R"({"token":"t","id":5,"cmd":"log_line","args":"{\"line\":\"\\ud83d\"}"})", true, "log_line",
         R"({"line":"\ud83d"})", false},
        {R"({"token":"t","id":6,"cmd":"log_line","args":")" + deep + R"("})", true, "log_line", deep, false},
        // Arguments are text; anything else is no message of the bridge.
        {R"({"token":"t","id":7,"cmd":"stop_app","args":5})", false, "", "", false},
        {R"({"token":"t","id":8,"cmd":"log_line","args":)" + deep + "}", false, "", "", false},
        {R"({"token":"t","id":9,"cmd":"log_line","token":"u"})", false, "", "", false},
        {R"({"id":5,"cmd":"log_line"})", false, "", "", false},
        {R"({"token":"t","cmd":"log_line"})", false, "", "", false},
        {R"({"token":"t","id":-1,"cmd":"log_line"})", false, "", "", false},
        {R"({"token":"t","id":1,"cmd":7})", false, "", "", false},
        {R"(["token"])", false, "", "", false},
        {"not json", false, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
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
    EXPECT_EQ(answer_script(7, true, R"({"a":1})", ""),
              R"(window.__vexloBridge && window.__vexloBridge.answer(7, true, {"a":1});)");
    EXPECT_EQ(answer_script(8, true, "", ""), "window.__vexloBridge && window.__vexloBridge.answer(8, true, null);");
    // An error text is data, never code, whatever it holds; its kind goes beside it.
    EXPECT_EQ(answer_script(9, false, "x\"); alert(1); (\"\u2028", "io"),
              R"(window.__vexloBridge && window.__vexloBridge.answer(9, false, "x\"); alert(1); (\"\u2028", "io");)");
    EXPECT_EQ(answer_script(10, false, "cancelado pelo usuário", "cancelled"),
              "window.__vexloBridge && window.__vexloBridge.answer(10, false, \"cancelado pelo usu\\u00e1rio\", "
              "\"cancelled\");");
    EXPECT_EQ(event_script("driver:ensure", R"({"package":"p","target":"t"})"),
              R"(window.__vexloBridge && window.__vexloBridge.event("driver:ensure", {"package":"p","target":"t"});)");
}

TEST(Bridge, OnlyTheBridgesOwnWorldKnowsTheTokenAndTheChannel) {
    std::string bridge = bridge_script("abc123", "");
    std::string page = page_ipc_script("");
    EXPECT_NE(bridge.find(R"(var token = "abc123";)"), std::string::npos);
    EXPECT_NE(bridge.find("window.webkit.messageHandlers"), std::string::npos);
    EXPECT_NE(bridge.find("handlers.vexlo"), std::string::npos);
    EXPECT_EQ(bridge.find("__TOKEN__"), std::string::npos);
    // The page's world gets the invoke/listen object and nothing to post with.
    EXPECT_NE(page.find("__VEXLO_IPC__"), std::string::npos);
    EXPECT_EQ(page.find("abc123"), std::string::npos);
    EXPECT_EQ(page.find("token"), std::string::npos);
    EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
    // Both serve the launcher's page on host "localhost" only, and a development
    // server only where the build names one.
    for (const std::string& script : {bridge, page}) {
        EXPECT_NE(script.find(R"(location.protocol === "app:" && location.host === "localhost")"), std::string::npos);
        EXPECT_NE(script.find(R"(var devOrigin = "";)"), std::string::npos);
    }
    EXPECT_NE(bridge_script("t", "http://localhost:1420").find(R"(var devOrigin = "http://localhost:1420";)"),
              std::string::npos);
}

}  // namespace
}  // namespace vexlo::shell
