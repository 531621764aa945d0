#include "shell/shell_operations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "install/launcher_settings.hpp"
#include "shell/shell_app.hpp"
#include "supervise/housekeeping.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

using namespace vexlo;
namespace fs = std::filesystem;

namespace {

// Points the session bus at nothing while the test runs, so a reveal finds no
// file manager on it and shows the folder with the desktop opener.
class NoSessionBus {
public:
    NoSessionBus() {
        if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = v;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vexlo-test-bus", 1);
    }
    ~NoSessionBus() {
        if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    NoSessionBus(const NoSessionBus&) = delete;
    NoSessionBus& operator=(const NoSessionBus&) = delete;

private:
    std::optional<std::string> saved_;
};

// The page's addresses and the reveal of a saved file both go to the opener
// the application registered, never to a program of their own choosing.
TEST(ShellOperations, AddressesAndRevealsGoToTheRegisteredDesktopOpener) {
    test::TempDir scratch{"vexlo-shell-opener"};
    const fs::path seen = scratch.path() / "opened";
    const fs::path opener = scratch.path() / "opener";
    test::write_script(opener, "printf '%s|' \"$@\" > '" + seen.string() + ".tmp'; mv '" + seen.string() + ".tmp' '" +
                                   seen.string() + "'\n");
    NoSessionBus no_bus;
    shell::ShellApp app;
    install::register_settings(app.handle);
    app.handle.manage(std::make_shared<supervise::DesktopOpener>(supervise::DesktopOpener{opener.string()}));

    const fs::path saved = scratch.path() / "pasta com espaço" / "app.apk";
    const std::string address = "https://docs.vexlo.com.br/solucao?x=1#falha";
    const struct {
        const char* operation;
        core::Json args;
        std::string argument;
    } cases[] = {
        {"plugin:opener|open_url", core::Json{{"url", address}}, address},
        {"plugin:opener|reveal_item_in_dir", core::Json{{"path", saved.string()}}, saved.parent_path().string()},
    };
    uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        fs::remove(seen);
        shell::run_shell_operation(app, id++, c.operation, commands::Payload{core::to_compact(c.args), false});
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(seen); })) << "the registered opener never ran";
        EXPECT_EQ(test::read_file(seen), c.argument + "|");
    }
}

}  // namespace
