/*
 * Checks low-level helpers: hex encoding, random hex, SHA-256, free disk space and the description
 * of the machine as JSON. Pure functions run against fixed tables; tests on the real machine use
 * loose bounds or a second way to the same number, since actual values vary. The free-space tests
 * go from choosing a mount point for a path, through parsing the kernel's mount list, to a lookup
 * that crosses between two real file systems.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/hex.hpp"
#include "core/machine_info.hpp"
#include "core/sha256.hpp"
#include "platform/linux/mountinfo.hpp"
#include "platform/system_info.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

namespace fs = std::filesystem;

// The length 3 is given because the first byte is zero and would otherwise end the literal. Each
// byte gives two digits, so the leading zeros of 00 and 01 must stay.
TEST(Hex, LowerAndUpperCase) {
    struct Case {
        std::string bytes;
        const char* lower;
        const char* upper;
    } cases[] = {
        {std::string("\x00\xAB\x10", 3), "00ab10", "00AB10"},
        {"", "", ""},
        {"\xFF", "ff", "FF"},
        {"\x01\x23\x45\x67\x89\xAB\xCD\xEF", "0123456789abcdef", "0123456789ABCDEF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_encode(c.bytes), c.lower);
        EXPECT_EQ(hex_encode(c.bytes, true), c.upper);
    }
}

// The argument counts bytes, not digits: 32 bytes give 64 characters.
TEST(Hex, RandomSecretsAreFreshLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string s = random_hex(32);
        ASSERT_EQ(s.size(), 64u);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        seen.insert(s);
    }
    // A set drops duplicates, so 8 entries mean that no two draws were equal.
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(random_hex(0), "");
    EXPECT_EQ(random_hex(1000).size(), 2000u);
}

TEST(Sha256Digest, KnownVectorsAndStreaming) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string million(1000000, 'a');
    const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    EXPECT_EQ(sha256_hex(million), want);

    // The hash works on 64-byte blocks. Pieces of 7 do not fit that size and so straddle block
    // borders, while 999999 leaves a single byte for the last update.
    for (size_t chunk : {1u, 7u, 4096u, 999999u}) {
        Sha256 h;
        // substr cuts the last piece to what is left, so the chunk need not divide the length.
        for (size_t off = 0; off < million.size(); off += chunk) h.update(std::string_view(million).substr(off, chunk));
        EXPECT_EQ(h.final_hex(), want) << chunk;
        // The object starts over after a digest.
        h.update("abc");
        EXPECT_EQ(h.final_hex(), sha256_hex("abc"));
    }
    Sha256 moved_from;
    moved_from.update("ab");
    // The move happens halfway through a message: the unfinished state of "ab" must travel along
    // for the later "c" to give the digest of "abc".
    Sha256 moved = std::move(moved_from);
    moved.update("c");
    EXPECT_EQ(moved.final_hex(), sha256_hex("abc"));
    EXPECT_EQ(sha256_raw("abc").size(), 32u);
}

// For /data/Vexlo/apps/vexlo-edge the mounts /, /data and /data/Vexlo/apps all match, and the
// longest wins, giving 3. For /data/Vexlo/appsx the last one no longer matches as a whole
// component, so /data gives 2.
TEST(FreeSpace, LongestMountPrefixByWholeComponentsLaterWinsATie) {
    // The sizes are small distinct numbers so that the result shows which entry was chosen.
    std::vector<MountFree> mounts = {
        {"/", 1},    {"/data", 2}, {"/data/Vexlo/apps", 3}, {"/database", 4}, {"/home/ana/", 5},
        {"/srv", 6}, {"/srv", 7},  {"/mnt/my disk", 8},
    };
    struct Case {
        const char* path;
        std::optional<uint64_t> free;
    } cases[] = {
        {"/data/Vexlo", 2},
        {"/data", 2},
        {"/data/", 2},
        {"/database/x", 4},
        {"/datab", 1},  // "/data" is not a leading part of "/datab"
        {"/data/Vexlo/apps/vexlo-edge", 3},
        {"/data/Vexlo/appsx", 2},
        {"/home/ana/.local/share/Vexlo", 5},
        {"/home/anabel", 1},
        {"/srv/Vexlo", 7},  // the same mount point twice: the later one covers the earlier
        {"/mnt/my disk/Vexlo", 8},
        {"/data/./Vexlo", 2},
        {"relative/Vexlo", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = choose_mount(mounts, c.path);
        EXPECT_EQ(m ? std::optional<uint64_t>(m->free_bytes) : std::nullopt, c.free) << c.path;
    }
    // Without a mount at / a path can lie outside them all, which gives no value instead of a
    // guess.
    EXPECT_EQ(choose_mount({{"/data", 1}}, "/home/ana"), std::nullopt) << "no disk holds the path";
    EXPECT_EQ(choose_mount({}, "/home/ana"), std::nullopt);
}

// The mount point is the fifth field. The kernel writes blanks and backslashes in it as octal
// escapes: \040 is a space, \011 a tab and \134 a backslash. A line with too few fields is passed
// over without spoiling the others.
TEST(FreeSpace, MountinfoFieldsAreUnescaped) {
    std::string text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                       "40 22 8:2 / /mnt/my\\040disk rw shared:2 - ext4 /dev/sda2 rw\n"
                       "41 22 0:5 / /tab\\011and\\134slash rw - tmpfs tmpfs rw\n"
                       "broken line\n";
    auto points = platform::parse_mountinfo(text);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0], "/");
    EXPECT_EQ(points[1], "/mnt/my disk");
    EXPECT_EQ(points[2], "/tab\tand\\slash");
}

TEST(FreeSpace, TheDataRootOfThisMachineHasAnAnswer) {
    test::TempDataDir data;
    auto free = free_space_mb(data.root());
    ASSERT_TRUE(free.has_value());
    EXPECT_EQ(free_space_mb("relative/Vexlo"), std::nullopt);
}

TEST(FreeSpace, APathThroughASymbolicLinkIsMatchedWhereItLeads) {
    // An absolute prefix puts the folder on /dev/shm, a file system of its own
    // where the system has one.
    test::TempDir far("/dev/shm/vexlo-free");
    test::TempDir near;
    const auto points = platform::mount_points();
    auto far_mount = choose_mount_index(points, far.path());
    auto near_mount = choose_mount_index(points, near.path());
    ASSERT_TRUE(far_mount && near_mount);
    // A file system that cannot be queried counts as 0 MB here.
    auto mb_at = [&](size_t i) { return mb_from_bytes(platform::filesystem_free_bytes(points[i]).value_or(0)); };
    const uint64_t far_mb = mb_at(*far_mount), near_mb = mb_at(*near_mount);
    // Free space moves while other programs write, so the two disks must be told apart by far more.
    constexpr uint64_t kSlackMb = 256;
    // The disks must differ by at least 1024 MB. An answer within 256 MB of the linked disk is
    // then still about 768 MB or more away from the other one, so the two cannot be confused.
    if (points[*far_mount] == points[*near_mount] ||
        (far_mb > near_mb ? far_mb - near_mb : near_mb - far_mb) < 4 * kSlackMb)
        GTEST_SKIP() << "no second file system of a different size here";

    fs::create_directory_symlink(far.path(), near.path() / "data");
    // The second path does not exist beyond the link, so the lookup has to follow the link in the
    // part that does.
    for (const fs::path& p : {near.path() / "data", near.path() / "data" / "Vexlo" / "not-made-yet"}) {
        auto got = free_space_mb(p);
        ASSERT_TRUE(got) << p;
        // The values are unsigned, so the smaller is taken from the larger; the other way round
        // would wrap to a huge number.
        EXPECT_LT(*got > far_mb ? *got - far_mb : far_mb - *got, kSlackMb)
            << p << ": " << *got << " MB, the linked disk has " << far_mb;
    }
}

TEST(MachineSpecsValues, ThisMachine) {
    test::TempDataDir data;
    MachineSpecs s = machine_specs(data.root());
    EXPECT_EQ(s.os, "linux");
    EXPECT_EQ(s.arch, "x86_64");
    ASSERT_TRUE(s.cpuCores.has_value());
    EXPECT_GE(*s.cpuCores, 1u);
    ASSERT_TRUE(s.memoryMb.has_value());
    EXPECT_GT(*s.memoryMb, 0u);
    // Shifting right by 20 divides by 1048576 and rounds down, the same rule as mb_from_bytes.
    EXPECT_EQ(platform::total_memory_bytes() >> 20, *s.memoryMb);
    EXPECT_TRUE(s.diskFreeMb.has_value());
}

TEST(MachineSpecsValues, MegabytesRoundDown) {
    EXPECT_EQ(mb_from_bytes(17179869184ull), 16384u);
    EXPECT_EQ(mb_from_bytes(1048575), 0u);
    EXPECT_EQ(mb_from_bytes(1048576), 1u);
    EXPECT_EQ(mb_from_bytes(0), 0u);
}

// PRETTY_NAME wins when it is not empty; otherwise NAME and VERSION_ID are joined by a space, or
// whichever exists stands alone. Quotes of either kind and a trailing carriage return are
// stripped.
TEST(MachineSpecsValues, OsVersionFromOsRelease) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Fedora\r\nVERSION_ID=40\r\n", "Fedora 40"},
        {"NAME='Arch Linux'\n", "Arch Linux"},
        {"PRETTY_NAME=\"\"\nVERSION_ID=3.20\n", "3.20"},
        {"# comment only\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(os_version_from_os_release(c.text), c.want) << c.text;
}

// An unknown value becomes null while a known zero stays 0, so memoryMb 0 and a missing cpuCores
// look different. The largest 64-bit number must print digit for digit, which a detour through
// double would not keep.
TEST(MachineSpecsJson, KeysInOrderAndNullForUnknown) {
    MachineSpecs s{"windows", "11 (26100)", "x86_64", 8, 16384, std::nullopt};
    EXPECT_EQ(
        machine_specs_to_json(s),
        R"j({"os":"windows","osVersion":"11 (26100)","arch":"x86_64","cpuCores":8,"memoryMb":16384,"diskFreeMb":null})j");
    MachineSpecs empty{"linux", std::nullopt, "x86_64", std::nullopt, 0, 18446744073709551615ull};
    EXPECT_EQ(
        machine_specs_to_json(empty),
        R"({"os":"linux","osVersion":null,"arch":"x86_64","cpuCores":null,"memoryMb":0,"diskFreeMb":18446744073709551615})");
    // The record nests in other records as a JSON value.
    Json outer = Json::object();
    outer["specs"] = s;
    // rfind with position 0 looks only at the start of the text, so this is a prefix test.
    EXPECT_EQ(to_compact(outer).rfind("{\"specs\":{\"os\":\"windows\"", 0), 0u);
}

}  // namespace
}  // namespace vexlo
