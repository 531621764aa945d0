// Which process owns an install's files. An install of one app (or runtime)
// leaves files of its own in downloads/ (the archive and the staging folder),
// a journal in backups/<app>/ and, for a moment, the folders of a swap beside the
// app; a start-up recovery that meets them must know whether a live install
// (of this process or another one on the same data folder, such as a command
// host) is still working on them. The owner holds a lock on
// downloads/.<name>.lock for the whole run; the system drops it when the owner
// ends, so a killed install leaves no owner behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "platform/file_lock.hpp"

namespace vexlo::install {

// downloads/.<name>.lock (the name is an app or runtime platform id).
std::filesystem::path install_lock_file(const core::Paths& paths, std::string_view name);

// The lock of name when nobody holds it. Kind failed otherwise: "já existe uma
// instalação de {} em andamento" when a live install holds it, or the file
// error's text when the lock file cannot be made. downloads/ must exist.
[[nodiscard]] core::Result<platform::FileLock> claim_install(const core::Paths& paths, std::string_view name);

// For a recovery about to touch name's files: the lock when nobody holds it,
// none when a live install does. Without a lock file (no downloads/ folder, so
// no install has run) the result is a lock that holds nothing.
std::optional<platform::FileLock> claim_for_recovery(const core::Paths& paths, std::string_view name);

}  // namespace vexlo::install
