// The launcher's own small files are read whole. Each reader takes a file just
// under the bound and refuses the same file padded beyond it, unread, with an
// error that names the file where the reader has a way to say so.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "core/env_file.hpp"
#include "core/fs_util.hpp"
#include "core/markers.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

namespace fs = std::filesystem;

struct Reader {
    const char* name;
    std::function<fs::path(const Paths&)> file;
    std::string content;  // valid whatever blanks follow it
    // True when the reader took the content; the error text (empty when it has
    // none to give) when it refused it.
    std::function<std::expected<void, std::string>(const Paths&)> read;
};

std::expected<void, std::string> expect_that(bool ok) {
    if (ok) return {};
    return std::unexpected(std::string());
}

TEST(SmallFiles, EachReaderRefusesAFileBeyondTheBound) {
    const Reader readers[] = {
        {"settings", [](const Paths& p) { return p.settings_file(); }, R"({"machineId": "m"})",
         [](const Paths& p) -> std::expected<void, std::string> {
             auto s = settings_load_for_change(p);
             if (!s) return std::unexpected(s.error().text());
             if (s->machineId != "m") return std::unexpected(std::string("read as the defaults"));
             return {};
         }},
        {".env read", [](const Paths& p) { return p.env_file("vexlo-edge"); }, "A=1\n",
         [](const Paths& p) { return expect_that(env_file_read(p.env_file("vexlo-edge")).contains("A")); }},
        {".env edit", [](const Paths& p) { return p.env_file("vexlo-edge"); }, "A=1\n",
         [](const Paths& p) -> std::expected<void, std::string> {
             auto st = env_file_upsert(p.env_file("vexlo-edge"), {{"B", "2"}});
             if (!st) return std::unexpected(st.error().text());
             return {};
         }},
        {"release marker", [](const Paths& p) { return p.app_dir("vexlo-edge") / kReleaseMarkerFile; },
         R"({"platform":"vexlo-edge","version":"1.0.0","releaseId":null,"installedAt":"t"})",
         [](const Paths& p) { return expect_that(read_release_marker(p.app_dir("vexlo-edge")).has_value()); }},
        {"version pointer", [](const Paths& p) { return p.app_dir("vexlo-edge") / "current"; }, "1.0.0",
         [](const Paths& p) {
             return expect_that(read_version_pointer(p.app_dir("vexlo-edge"), "current") == "1.0.0");
         }},
    };
    for (const auto& r : readers) {
        test::TempDataDir data;
        Paths paths{data.root()};
        const fs::path file = r.file(paths);
        std::string under = r.content;
        under.resize(kMaxSmallFileBytes - 2, ' ');
        test::write_file(file, under);
        auto took = r.read(paths);
        EXPECT_TRUE(took) << r.name << ": " << took.error();

        const std::string over = r.content + std::string(kMaxSmallFileBytes, ' ');
        test::write_file(file, over);
        auto refused = r.read(paths);
        ASSERT_FALSE(refused) << r.name;
        if (!refused.error().empty()) {
            EXPECT_EQ(refused.error(),
                      fmt::format("erro de arquivo: {} tem mais de 4 MB e não foi lido", file.string()))
                << r.name;
        }
        EXPECT_TRUE(test::read_file(file) == over) << r.name << ": the file is left as it was";
    }
}

}  // namespace
}  // namespace vexlo
