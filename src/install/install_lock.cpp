/*
 * Maps a name to one lock file and tries that lock once, without waiting for a holder; the two
 * claim functions differ in how they report a refusal, as an error or as an empty optional.
 */
#include "install/install_lock.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "core/error.hpp"

namespace vexlo::install {

std::filesystem::path install_lock_file(const core::Paths& paths, std::string_view name) {
    return paths.root / "downloads" / fmt::format(".{}.lock", name);
}

core::Result<platform::FileLock> claim_install(const core::Paths& paths, std::string_view name) {
    auto lock = platform::FileLock::try_acquire(install_lock_file(paths, name));
    if (lock) return std::move(*lock);
    if (lock.error().value() == EWOULDBLOCK)
        return core::fail_with(fmt::format("já existe uma instalação de {} em andamento", name));
    return core::fail_with(core::Error::io(lock.error()).text());
}

std::optional<platform::FileLock> claim_for_recovery(const core::Paths& paths, std::string_view name) {
    auto lock = platform::FileLock::try_acquire(install_lock_file(paths, name));
    if (lock) return std::move(*lock);
    if (lock.error().value() == EWOULDBLOCK) return std::nullopt;
    // Callers must test the optional, not the lock: this engaged result means go on, though
    // nothing is held.
    return platform::FileLock{};
}

}  // namespace vexlo::install
