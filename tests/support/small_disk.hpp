// A real file system that fills up: a tmpfs of a few megabytes mounted on a
// temporary folder, for the paths that must fail cleanly on a full disk.
// Mounting needs root (as in CI); elsewhere the fixture says why it could not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace vexlo::test {

namespace fs = std::filesystem;

class SmallDisk {
public:
    explicit SmallDisk(std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Why mounting failed (for the test's skip message).
    const std::string& why_not() const { return why_not_; }
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace vexlo::test
