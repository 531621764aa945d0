// What the page may call: the permission check of shell operations, the
// refusal of every call from a page that is not the launcher's own, and the
// opener's URL scope.
#include <gtest/gtest.h>

#include "shell/permissions.hpp"

namespace vexlo::shell {
namespace {

struct CallCase {
    const char* label;
    const char* window;
    const char* page;
    const char* name;
    const char* refusal;  // nullptr: allowed
};

TEST(Permissions, CallsAreAllowedOnlyFromTheLocalPageOfMainAndOnlyWhenGranted) {
    const CallCase cases[] = {
        {"application command, local page", "main", "app://localhost/index.html", "stop_all_apps", nullptr},
        {"unknown application name passes to the handler", "main", "app://localhost/", "nao_existe", nullptr},
        {"opener", "main", "app://localhost/index.html", "plugin:opener|open_url", nullptr},
        {"reveal", "main", "app://localhost/index.html", "plugin:opener|reveal_item_in_dir", nullptr},
        {"folder picker", "main", "app://localhost/index.html", "plugin:dialog|open", nullptr},
        {"restart", "main", "app://localhost/index.html", "plugin:process|restart", nullptr},
        {"update check", "main", "app://localhost/index.html", "plugin:updater|check", nullptr},
        {"event listen", "main", "app://localhost/index.html", "plugin:event|listen", nullptr},
        {"window drag", "main", "app://localhost/index.html", "plugin:window|start_dragging", nullptr},
        {"exit refused", "main", "app://localhost/index.html", "plugin:process|exit",
         "Command plugin:process|exit not allowed by ACL"},
        {"autostart refused", "main", "app://localhost/index.html", "plugin:autostart|enable",
         "Command plugin:autostart|enable not allowed by ACL"},
        {"window close refused", "main", "app://localhost/index.html", "plugin:window|close",
         "Command plugin:window|close not allowed by ACL"},
        {"message dialog refused", "main", "app://localhost/index.html", "plugin:dialog|message",
         "Command plugin:dialog|message not allowed by ACL"},
        {"open path refused", "main", "app://localhost/index.html", "plugin:opener|open_path",
         "Command plugin:opener|open_path not allowed by ACL"},
        {"path helper the shell does not have", "main", "app://localhost/index.html", "plugin:path|join",
         "Command plugin:path|join not allowed by ACL"},
        {"window query the shell does not have", "main", "app://localhost/index.html", "plugin:window|title",
         "Command plugin:window|title not allowed by ACL"},
        {"other window", "settings", "app://localhost/index.html", "plugin:opener|open_url",
         "Command plugin:opener|open_url not allowed by ACL"},
        {"remote page: shell operation", "main", "https://example.com/", "plugin:opener|open_url",
         "Command plugin:opener|open_url not allowed by ACL"},
        {"remote page: application command", "main", "https://example.com/", "stop_all_apps",
         "Command stop_all_apps not allowed by ACL"},
        {"look-alike host", "main", "app://localhost.evil/index.html", "log_line",
         "Command log_line not allowed by ACL"},
        {"other app host", "main", "app://other/index.html", "log_line", "Command log_line not allowed by ACL"},
        {"no page yet", "main", "", "log_line", "Command log_line not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = check_call(CallOrigin{c.window, c.page, ""}, c.name);
        if (c.refusal) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().text(), c.refusal);
            EXPECT_EQ(result.error().kind(), core::Error::Kind::NotAllowed);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error().text();
        }
    }
}

TEST(Permissions, ADevelopmentServerIsLocalOnlyWhenTheBuildNamesIt) {
    EXPECT_TRUE(is_local_page(CallOrigin{"main", "http://localhost:1420/", "http://localhost:1420"}));
    EXPECT_FALSE(is_local_page(CallOrigin{"main", "http://localhost:1420/", ""}));
    EXPECT_FALSE(is_local_page(CallOrigin{"main", "http://localhost:14200/", "http://localhost:1420"}));
}

TEST(Permissions, OpenerScopeTakesWebMailAndPhoneAddressesOnly) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://docs.vexlo.com.br/solucao#falha", true},
        {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {"mailto:suporte@vexlo.com.br", true},
        {"tel:+5511999999999", true},
        {"file:///etc/passwd", false},
        {"ftp://example.com/x", false},
        {"javascript:alert(1)", false},
        {"https:relative", false},
        {"app://localhost/index.html", false},
        {"", false},
        {"/usr/bin/xterm", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto result = check_open_url(c.url);
        EXPECT_EQ(result.has_value(), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(result.error().text(), std::string("Not allowed to open url ") + c.url);
            EXPECT_EQ(result.error().kind(), core::Error::Kind::NotAllowed);
        }
    }
}

}  // namespace
}  // namespace vexlo::shell
