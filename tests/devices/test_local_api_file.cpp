// local-api.json carries the API's bearer token. A program of its own, because
// the local API's state is set once per process and this test must start it.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.hpp"
#include "devices/local_api.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::devices;

using namespace vexlo::core;

namespace fs = std::filesystem;

TEST(LocalApiFile, TheTokenIsNeverWrittenThroughASymbolicLink) {
    test::TempDir t;
    const fs::path data_dir = t.path() / "vexlo-connect";
    const fs::path elsewhere = t.path() / "readable-by-all";
    fs::create_directories(data_dir);
    test::write_file(elsewhere, "theirs");
    fs::create_symlink(elsewhere, data_dir / "local-api.json");

    auto started = start_local_api(data_dir, data_dir, nullptr);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), Error::Kind::Failed);
    EXPECT_EQ(started.error().text(), os_error_text(ELOOP));
    EXPECT_EQ(test::read_file(elsewhere), "theirs");

    // The refused start gave its claim back: with the link gone the API starts.
    fs::remove(data_dir / "local-api.json");
    started = start_local_api(data_dir, data_dir, nullptr);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_FALSE(fs::is_symlink(data_dir / "local-api.json"));
    EXPECT_NE(test::read_file(data_dir / "local-api.json").find("\"token\""), std::string::npos);
    EXPECT_EQ(fs::status(data_dir / "local-api.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace vexlo
