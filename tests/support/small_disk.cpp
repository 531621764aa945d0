/*
 * Mounts a size-limited tmpfs over a temporary folder and keeps the reason when that fails.
 */
#include "support/small_disk.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/mount.h>

namespace vexlo::test {

SmallDisk::SmallDisk(std::uint64_t bytes) : dir_("vexlo-small-disk") {
    const std::string options = fmt::format("size={},mode=0755", bytes);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        why_not_ = fmt::format("cannot mount a {} byte tmpfs here ({}); the full-disk cases need root", bytes,
                               std::strerror(errno));
    }
}

SmallDisk::~SmallDisk() {
    // Runs before dir_ is destroyed, so the folder is removed after the unmount; MNT_DETACH works
    // even with files still open.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace vexlo::test
