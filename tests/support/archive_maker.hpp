// Builds real tar.gz and ZIP archives for tests, with any entry names, links
// and compression methods, including the hostile ones a download might carry.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::test {

namespace fs = std::filesystem;

struct TarEntry {
    enum class Type { File, Dir, Symlink, Hardlink };
    std::string name;
    Type type = Type::File;
    std::string data{};    // file contents
    std::string target{};  // link target
    unsigned mode = 0644;
    std::int64_t mtime = 1700000000;
};

// Writes a gzip-compressed tar stream (pax restricted format) with the entries in order.
// gzip level 0 (stored, still a valid gzip stream) keeps packing a whole real runtime quick.
void make_tar_gz(const fs::path& out, const std::vector<TarEntry>& entries, int gzip_level = 6);

// Packs an existing folder into a tar.gz with entries relative to it ("./" first).
void make_tar_gz_from_dir(const fs::path& out, const fs::path& dir, int gzip_level = 6);

struct ZipEntry {
    std::string name;  // ends in "/" for a folder
    std::string data{};
    bool stored = false;
    // A ZIP_CM_* compression method for a file entry (bzip2, xz, zstd...); -1 keeps deflate.
    int method = -1;
};

// Writes a ZIP with libzip; the names are stored exactly as given.
void make_zip(const fs::path& out, const std::vector<ZipEntry>& entries);

// One entry of a ZIP as libzip reads it, with its consistency checks on.
struct ZipInfo {
    std::string name;
    int method;
    std::uint32_t attrs;
    std::uint8_t opsys;
    std::string data;
    time_t mtime;
    std::string raw_name{};  // the name's bytes as stored, before any conversion
};
std::vector<ZipInfo> read_zip(const fs::path& p);

// Every item below a folder with its contents: folders end in "/", links are
// shown as "->target"; what an unpacking left, to compare with what was packed.
std::map<std::string, std::string> folder_tree(const fs::path& dir);

// The archive suites' fixture: a fresh data directory and the app folder they
// pack and unpack.
class AppFolderTest : public ::testing::Test {
protected:
    TempDataDir data;
    core::Paths paths{data.root()};
    fs::path app_dir() const { return paths.app_dir("vexlo-edge"); }
};

}  // namespace vexlo::test
