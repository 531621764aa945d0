// The platform's whole-file reads and writes, on real files: the bound on what
// a read takes in, and secrets never written through a symbolic link.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/file.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, AFileBeyondTheBoundIsRefusedUnread) {
    test::TempDir t;
    test::write_file(t.path() / "ten", "0123456789");
    struct Case {
        fs::path path;
        size_t max;
        int error;  // 0: read whole
    } cases[] = {
        {t.path() / "ten", 10, 0},
        {t.path() / "ten", 9, EFBIG},
        {t.path() / "ten", 0, EFBIG},
        // A /proc file reports no size: the bound holds while reading.
        {"/proc/self/mountinfo", 8, EFBIG},
        {t.path() / "missing", 10, ENOENT},
    };
    for (const auto& c : cases) {
        auto got = platform::read_file(c.path, c.max);
        if (c.error == 0) {
            ASSERT_TRUE(got) << c.path << " " << c.max;
            EXPECT_EQ(got->size(), fs::file_size(c.path));
        } else {
            ASSERT_FALSE(got) << c.path << " " << c.max;
            EXPECT_EQ(got.error().value(), c.error) << c.path << " " << c.max;
        }
    }
}

TEST(WriteFile, ASecretIsNeverWrittenThroughASymbolicLink) {
    struct Case {
        const char* name;
        platform::WriteOptions opts;
        int error;  // 0: written through the link
    } cases[] = {
        {"owner only", {.owner_only = true}, ELOOP},
        {"owner only, exclusive", {.owner_only = true, .exclusive = true}, EEXIST},
        {"owner only, synced", {.owner_only = true, .sync = true}, ELOOP},
        // Files that hold no secret keep the ordinary meaning of a link.
        {"plain", {}, 0},
    };
    for (const auto& c : cases) {
        test::TempDir t;
        const fs::path target = t.path() / "elsewhere";
        const fs::path name = t.path() / "local-api.json";
        test::write_file(target, "theirs");
        fs::create_symlink(target, name);
        std::error_code ec = platform::write_file(name, "token", c.opts);
        EXPECT_EQ(ec.value(), c.error) << c.name;
        EXPECT_EQ(test::read_file(target), c.error ? "theirs" : "token") << c.name;
        EXPECT_TRUE(fs::is_symlink(name)) << c.name;

        // A dangling link would otherwise create the file wherever it points.
        fs::remove(target);
        ec = platform::write_file(name, "token", c.opts);
        EXPECT_EQ(ec.value(), c.error) << c.name << " (dangling)";
        EXPECT_EQ(fs::exists(target), c.error == 0) << c.name << " (dangling)";
    }
}

}  // namespace
}  // namespace vexlo
