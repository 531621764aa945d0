// Where the window may go: its own page only; links the page opens go to the
// system's handler within the opener's scope; everything else (a script's
// address, a drop, a form, a window of its own) is refused; empty frames pass,
// but the main frame never stays on one.
#include <gtest/gtest.h>

#include "shell/navigation.hpp"

namespace vexlo::shell {
namespace {

TEST(Navigation, TheWindowShowsOnlyTheLaunchersPage) {
    using enum NavigationVerdict;
    struct Case {
        const char* url;
        bool new_window;
        bool link_clicked;
        const char* dev_origin;
        NavigationVerdict verdict;
    };
    const Case cases[] = {
        {"app://localhost/index.html", false, false, "", Show},
        {"app://localhost/index.html?selftest", false, true, "", Show},
        {"app://localhost", false, false, "", Show},
        {"about:blank", false, false, "", Show},
        // Another host of the page's scheme is not the page.
        {"app://evil/index.html", false, false, "", Refuse},
        {"app://localhost.evil/index.html", false, false, "", Refuse},
        {"app://localhost:8080/index.html", false, false, "", Refuse},
        // A script's address or a drop: nothing happens.
        {"https://example.com/", false, false, "", Refuse},
        {"http://127.0.0.1:9/", false, false, "", Refuse},
        {"file:///home/ana/page.html", false, false, "", Refuse},
        {"data:text/html,<p>x</p>", false, false, "", Refuse},
        // A followed link or a new window goes to the system's handler within the opener's scope.
        {"https://example.com/", false, true, "", OpenOutside},
        {"https://example.com/", true, false, "", OpenOutside},
        {"mailto:ana@loja.test", true, false, "", OpenOutside},
        {"tel:+5511999999999", false, true, "", OpenOutside},
        {"file:///etc/passwd", false, true, "", Refuse},
        {"ftp://example.com/x", true, false, "", Refuse},
        {"javascript:alert(1)", true, false, "", Refuse},
        {"about:blank", true, false, "", Refuse},
        // Not even the page itself gets a second window.
        {"app://localhost/index.html", true, false, "", Refuse},
        // The development server is trusted only by a build that names it.
        {"http://localhost:1420/", false, false, "http://localhost:1420", Show},
        {"http://localhost:1420/", false, false, "", Refuse},
        {"http://localhost:14200/", false, false, "http://localhost:1420", Refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.url << " new_window=" << c.new_window << " link=" << c.link_clicked
                                        << " dev=" << c.dev_origin);
        EXPECT_EQ(decide_navigation({c.url, c.new_window, c.link_clicked, c.dev_origin}), c.verdict);
    }
}

// Empty frames pass the navigation check because the web view cannot say
// whether a frame inside the page asks; once the main frame has committed one
// (a dropped about:blank), the window goes back to its page.
TEST(Navigation, TheMainFrameStaysOnlyOnTheLaunchersPage) {
    struct Case {
        const char* committed;
        const char* dev_origin;
        bool stays;
    };
    const Case cases[] = {
        {"app://localhost/index.html?selftest", "", true},
        {"app://localhost/", "", true},
        {"about:blank", "", false},
        {"about:srcdoc", "", false},
        {"about:blank#x", "", false},
        {"", "", false},
        {"app://evil/index.html", "", false},
        {"https://example.com/", "", false},
        {"file:///home/ana/page.html", "", false},
        {"data:text/html,<p>x</p>", "", false},
        {"http://localhost:1420/", "http://localhost:1420", true},
        {"http://localhost:1420/", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.committed << " dev=" << c.dev_origin);
        EXPECT_EQ(main_frame_may_stay(c.committed, c.dev_origin), c.stays);
    }
}

TEST(Navigation, TheLogGetsTheSchemeAndHostOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://ana:segredo@example.com:8443/a?token=x#y", "https://example.com:8443"},
        {"http://localhost:47613/__trial/drop", "http://localhost:47613"},
        {"file:///home/ana/page.html", "file://"},
        {"mailto:ana@loja.test", "mailto:"},
        {"data:text/html,<p>segredo</p>", "data:"},
        {"sem esquema", "(endereço sem esquema)"},
    };
    for (const auto& [url, logged] : cases) EXPECT_EQ(address_for_log(url), logged) << url;
}

}  // namespace
}  // namespace vexlo::shell
