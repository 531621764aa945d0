/*
 * Checks reading and editing of a file of KEY=value lines, using real files in temporary folders.
 * The largest part is a table whose rows give the bytes on disk, one edit, the bytes expected
 * afterwards, the expected error text and the map a fresh read must return, so the writing and
 * reading functions are held to the same cases. The other tests cover what a single edit cannot
 * show: key presence, line parsing, which duplicate wins, edits from several threads, permissions,
 * and a symbolic link beside the file.
 */
#include <cerrno>
#include <filesystem>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/env_file.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The two edits are separate types so that a row can hold either one in a variant, and the type
// alone decides which function the test calls.
struct Upsert {
    EnvMap values;
};
struct Remove {
    std::vector<std::string> keys;
};

// Stands in a row's before or after text where a directory is meant. It is compared by value, so
// no row may use this text as real file content; the control character at its start keeps it apart
// from ordinary lines.
constexpr const char* kFolder = "\x01folder";  // the .env path is a folder

// A row without an error must succeed. read_after is checked after a failed edit too, and a row
// that leaves it out expects an empty map.
struct EditCase {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::variant<Upsert, Remove> edit;
    std::optional<std::string> after;  // none: no file
    std::optional<std::string> error;  // the error text, when the edit fails
    EnvMap read_after = {};
};

// Shared by the rows that refuse a value for A. The message names the key and the reason but does
// not repeat the value.
const std::string kRefused = "erro de arquivo: valor inválido para A: quebra de linha ou caractere nulo";

// In the duplicate row, setting A to 2 in "A=1\nB=x\nA=3\n" rewrites the first A line in place and
// drops the later one, giving "A=2\nB=x\n". New keys go to the end by byte value: A (0x41), B
// (0x42), _ (0x5f), b (0x62), then é, which starts with 0xc3. Failing rows repeat their before
// text as after, CRLF included, since a refused edit must not touch the file. One bad value
// refuses the whole edit: the good B beside a bad A is not written either.
const EditCase kCases[] = {
    {"CRLF lines read and are written back with LF",
     "A=1\r\nB=2\r\n",
     Upsert{{{"C", "3"}}},
     "A=1\nB=2\nC=3\n",
     {},
     {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
    {"last line without a line end", "A=1", Upsert{{{"A", "2"}}}, "A=2\n", {}, {{"A", "2"}}},
    {"comments, blank and odd lines stay in place",
     "# c=1\n\nA=0\nX\n",
     Upsert{{{"B", "2"}, {"A", "1"}}},
     "# c=1\n\nA=1\nX\nB=2\n",
     {},
     {{"A", "1"}, {"B", "2"}}},
    {"new keys appended in byte order",
     "Z=0\n",
     Upsert{{{"b", "1"}, {"B", "2"}, {"_", "3"}, {"\xc3\xa9", "4"}, {"A", "5"}}},
     "Z=0\nA=5\nB=2\n_=3\nb=1\n\xc3\xa9=4\n",
     {},
     {{"A", "5"}, {"B", "2"}, {"Z", "0"}, {"_", "3"}, {"b", "1"}, {"\xc3\xa9", "4"}}},
    {"a messy line is replaced by the bare line",
     "  A = old # note\n",
     Upsert{{{"A", "new"}}},
     "A=new\n",
     {},
     {{"A", "new"}}},
    {"upsert keeps the first line of a key and drops the later ones",
     "A=1\nB=x\nA=3\n",
     Upsert{{{"A", "2"}}},
     "A=2\nB=x\n",
     {},
     {{"A", "2"}, {"B", "x"}}},
    {"removal drops every line of a key", "A=1\nB=x\n A = 3\n", Remove{{"A"}}, "B=x\n", {}, {{"B", "x"}}},
    {"Unicode white space around keys and values",
     "\xc2\xa0PORT\xe3\x80\x80=\xe2\x80\x83 8080 \xc2\xa0\n",
     Upsert{{{"PORT", "9"}}},
     "PORT=9\n",
     {},
     {{"PORT", "9"}}},
    {"export PORT is another key",
     "export PORT=1\n",
     Upsert{{{"PORT", "2"}}},
     "export PORT=1\nPORT=2\n",
     {},
     {{"PORT", "2"}, {"export PORT", "1"}}},
    {"values are written as given and read trimmed", "", Upsert{{{"A", " v "}}}, "A= v \n", {}, {{"A", "v"}}},
    {"quotes and # belong to the value",
     "A=\"x\" # y\n",
     Upsert{{{"B", "#"}}},
     "A=\"x\" # y\nB=#\n",
     {},
     {{"A", "\"x\" # y"}, {"B", "#"}}},
    {"a lone CR stays in its line", "A=1\rB\n", Upsert{{{"C", "3"}}}, "A=1\rB\nC=3\n", {}, {{"A", "1\rB"}, {"C", "3"}}},
    {"the empty key", "=x\n", Upsert{{{"", "y"}}}, "=y\n", {}, {{"", "y"}}},
    {"upsert into a missing file",
     std::nullopt,
     Upsert{{{"B", "2"}, {"A", "1"}}},
     "A=1\nB=2\n",
     {},
     {{"A", "1"}, {"B", "2"}}},
    {"removal from a missing file creates nothing", std::nullopt, Remove{{"A"}}, std::nullopt, {}, {}},
    {"removal of an absent key still rewrites the file", "A=1\r\n# x", Remove{{"Z"}}, "A=1\n# x\n", {}, {{"A", "1"}}},
    {"a value with a line feed is refused", "A=1\r\n", Upsert{{{"A", "x\ny"}}}, "A=1\r\n", kRefused, {{"A", "1"}}},
    {"a value with a carriage return is refused",
     "A=1\n",
     Upsert{{{"A", "x\r"}, {"B", "ok"}}},
     "A=1\n",
     kRefused,
     {{"A", "1"}}},
    {"a value with NUL is refused", std::nullopt, Upsert{{{"A", std::string("x\0y", 3)}}}, std::nullopt, kRefused, {}},
    {"a key with a line feed is refused",
     "B=1\n",
     Upsert{{{"A\nC", "1"}}},
     "B=1\n",
     "erro de arquivo: valor inválido para A\nC: quebra de linha ou caractere nulo",
     {{"B", "1"}}},
    {"a removal key with a line feed is refused",
     "A=1\n",
     Remove{{"A\n"}},
     "A=1\n",
     "erro de arquivo: valor inválido para A\n: quebra de linha ou caractere nulo",
     {{"A", "1"}}},
    {"a file that is not UTF-8 fails the upsert",
     "A=\xff\n",
     Upsert{{{"B", "2"}}},
     "A=\xff\n",
     "erro de arquivo: " + os_error_text(EILSEQ),
     {}},
    {"a file that is not UTF-8 fails the removal",
     "A=\xff\n",
     Remove{{"A"}},
     "A=\xff\n",
     "erro de arquivo: " + os_error_text(EILSEQ),
     {}},
    {"a folder named .env fails the upsert",
     kFolder,
     Upsert{{{"A", "1"}}},
     kFolder,
     "erro de arquivo: " + os_error_text(EISDIR),
     {}},
    {"a folder named .env fails the removal",
     kFolder,
     Remove{{"A"}},
     kFolder,
     "erro de arquivo: " + os_error_text(EISDIR),
     {}},
};

// Each row gets a fresh folder, so a row with no file also starts without the parent folders.
TEST(EnvFile, EditTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::path env = dir.path() / "apps" / "vexlo-edge" / ".env";
        // The marker has to be tested first: it is a set optional as well, and the second branch
        // would write it out as file text.
        if (c.before == kFolder) fs::create_directories(env);
        else if (c.before) write_file(env, *c.before);

        Status r = std::visit(
            [&](const auto& e) -> Status {
                // This must be if constexpr. The lambda is compiled once for each edit type, and a
                // plain if would fail to build because Upsert has no keys and Remove has no
                // values.
                if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Upsert>) return env_file_upsert(env, e.values);
                else return env_file_remove_keys(env, e.keys);
            },
            c.edit);

        if (c.error) {
            // An assertion here, not an expectation, because the next lines read error(), which
            // needs a failed result. It ends the test at this row, so later rows do not run.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), Error::Kind::Io);
            EXPECT_EQ(r.error().text(), *c.error);
        } else {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a success.
            EXPECT_TRUE(r) << r.error().text();
        }
        if (c.after == kFolder) {
            EXPECT_TRUE(fs::is_directory(env));
        } else if (c.after) {
            EXPECT_EQ(read_file(env), *c.after);
        } else {
            // Reached by removal from a missing file and by the refused NUL value; neither may
            // leave the parent folder behind.
            EXPECT_FALSE(fs::exists(env));
            EXPECT_FALSE(fs::exists(env.parent_path())) << "no folder is created either";
        }
        // Reading has no error to report: a folder or a file that is not UTF-8 gives an empty map,
        // as a missing file does.
        EXPECT_EQ(env_file_read(env), c.read_after);
        // Holds for failed edits as well as successful ones.
        EXPECT_FALSE(fs::exists(dir.path() / "apps" / "vexlo-edge" / ".env.tmp"));
    }
}

// A key is the trimmed text before the first equals sign, matched with case. So "A=PORT=1" holds A
// and not PORT, while "PORT=" counts as present with an empty value.
TEST(EnvFile, PresenceOfAKey) {
    struct Case {
        const char* text;
        const char* key;
        bool present;
    } cases[] = {
        {"PORT=\n", "PORT", true},       {"  PORT  =  1", "PORT", true},
        {"PORT\n", "PORT", false},       {"export PORT=8080\n", "PORT", false},
        {"  # PORT=1\n", "PORT", false}, {"port=1\n", "PORT", false},
        {"A=PORT=1\n", "PORT", false},   {"\xe2\x80\x82PORT\xe2\x80\x82=1\n", "PORT", true},
        {"PORT=\xff\n", "PORT", false},  // not UTF-8: no keys at all
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        write_file(dir.path() / ".env", c.text);
        EXPECT_EQ(env_file_has_key(dir.path() / ".env", c.key), c.present) << c.text;
    }
    test::TempDir dir;
    EXPECT_FALSE(env_file_has_key(dir.path() / ".env", "PORT"));
    EXPECT_TRUE(env_file_read(dir.path() / ".env").empty());
}

// Only the first equals sign splits the line, so the value keeps the second one: "b = c". An empty
// key, from "=x", is a result of its own and differs from the no-key answer for blank lines,
// comments and lines without an equals sign.
TEST(EnvFile, LineParsing) {
    EXPECT_EQ(parse_env_line("  A = b = c  "), (std::pair<std::string, std::string>{"A", "b = c"}));
    EXPECT_EQ(parse_env_key("=x"), "");
    EXPECT_FALSE(parse_env_key(" \t "));
    EXPECT_FALSE(parse_env_key("# A=1"));
    EXPECT_FALSE(parse_env_key("A"));
}

// An upsert keeps the place of the first line of a key, while a read takes the value of the last
// one. Both give the same value once an upsert has dropped the duplicates.
TEST(EnvFile, ReadingTakesTheLastLineOfAKey) {
    test::TempDir dir;
    write_file(dir.path() / ".env", "A=1\nA=2\n");
    EXPECT_EQ(env_file_read(dir.path() / ".env"), (EnvMap{{"A", "2"}}));
}

// An edit rewrites the whole file, so two that overlapped without a lock could each write back a
// copy lacking the other's key.
TEST(EnvFile, ConcurrentUpsertsLoseNoKey) {
    test::TempDir dir;
    fs::path env = dir.path() / "app" / ".env";
    write_file(env, "# kept\nSECRET=s\n");
    constexpr int kThreads = 8;
    constexpr int kKeys = 25;
    std::vector<std::thread> threads;
    // t is captured by copy because the loop goes on changing it while the threads run. The rest
    // is captured by reference, which holds because the threads are joined before those variables
    // go away.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                // The same file reached through another spelling of its path must share the lock.
                fs::path p = (k % 2) ? env : dir.path() / "app" / "." / ".env";
                EXPECT_TRUE(env_file_upsert(p, {{fmt::format("K{}_{}", t, k), std::to_string(k)}}));
                // Removing an absent key still rewrites the file, so this puts removals in
                // competition with the upserts, five times in each thread.
                if (k % 5 == 0) {
                    EXPECT_TRUE(env_file_remove_keys(p, {"NOPE"}));
                }
            }
        });
    for (auto& th : threads) th.join();

    EnvMap got = env_file_read(env);
    // 8 threads times 25 keys, plus SECRET, make 201. A smaller number means one rewrite wiped out
    // another's key.
    EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kKeys + 1));
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k) EXPECT_EQ(got[fmt::format("K{}_{}", t, k)], std::to_string(k));
    // The first 16 characters are the two original lines, 7 and 9 long with their line feeds.
    EXPECT_EQ(read_file(env).substr(0, 16), "# kept\nSECRET=s\n");
}

// Covers both ways to the same mode: a new file is created as 0600, and an existing 0644 file is
// narrowed to 0600 by an edit, even one that only removes a key.
TEST(EnvFile, TheFileIsReadableByItsOwnerOnly) {
    test::TempDir dir;
    fs::path env = dir.path() / "new" / ".env";
    ASSERT_TRUE(env_file_upsert(env, {{"JWT_SECRET", "x"}}));
    EXPECT_EQ(fs::status(env).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    fs::path old = dir.path() / "old" / ".env";
    write_file(old, "A=1\nB=2\n");
    fs::permissions(old,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(env_file_remove_keys(old, {"A"}));
    EXPECT_EQ(fs::status(old).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(old), "B=2\n");
}

TEST(EnvFile, SecretsNeverGoThroughALinkPlantedBesideTheFile) {
    test::TempDir dir;
    fs::path env = dir.path() / ".env";
    write_file(env, "A=1\n");
    write_file(dir.path() / "readable-by-all", "theirs");
    fs::create_symlink(dir.path() / "readable-by-all", dir.path() / ".env.tmp");
    (void)env_file_upsert(env, {{"JWT_SECRET", "s3cret"}});
    // The upsert may succeed or fail here, so its result is dropped. What counts is that the
    // link's target still holds its old text.
    EXPECT_EQ(read_file(dir.path() / "readable-by-all"), "theirs");
}

}  // namespace
}  // namespace vexlo
