// Every archive the launcher packs or unpacks: backup ZIPs of an app folder,
// their restore, downloaded tar.gz releases and runtimes, driver ZIPs.
// Entry names come from outside, so each one is judged lexically before
// anything is written for it; these functions keep no state and take no locks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/paths.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

// The app folder packed while the app still runs, for the backup made after
// it stops: a ZIP under a temporary name in the app's backups folder (removed
// with the pack unless it became the backup; a kill leaves it to the start-up
// cleanup of partial ZIPs) and what each file looked like when it was read.
class AppFolderPack;
[[nodiscard]] core::Result<std::shared_ptr<AppFolderPack>> pack_app_folder_ahead(const core::Paths& paths,
                                                                                 std::string_view app);

// Packs <root>/apps/<app> into <root>/backups/<app>/<app>_<from>_<stamp>.zip.
// With ahead, the folder is looked at again and only what changed since that
// pack is read and deflated (what vanished is left out, what appeared is
// added); the ZIP holds the folder as it is now either way.
[[nodiscard]] core::Result<fs::path> archive_app_folder(const core::Paths& paths, std::string_view app,
                                                        std::string_view from, std::string_view stamp,
                                                        AppFolderPack* ahead = nullptr);

// Keeps at most three backup ZIPs of the app, never removing keep; returns the removed ones.
[[nodiscard]] core::Result<std::vector<fs::path>> prune_app_backups(const core::Paths& paths, std::string_view app,
                                                                    const fs::path& keep);

// Replaces the app folder with the contents of a backup ZIP (swap_in_backup:
// a ZIP that does not unpack whole leaves the folder as it was).
[[nodiscard]] core::Status restore_app_from_zip(const core::Paths& paths, std::string_view app, const fs::path& zip);

// Unpacks a ZIP into destination (which is not emptied first).
[[nodiscard]] core::Status extract_zip(const fs::path& zip, const fs::path& destination);

// Empties destination, then unpacks a gzip-compressed tar stream into it.
[[nodiscard]] core::Status extract_tar_gz(const fs::path& archive, const fs::path& destination);

// A ZIP that does not read: StepFailed {archive, <the archive reader's description>}.
core::Error zip_read_error(std::string_view description);

// The guard of the archive walk: StepFailed {archive, "caminho fora da pasta do app"}.
core::Error outside_app_folder_error();
// The guard of script paths: ScriptRejected {path, "caminho escaparia da pasta do artefato"}.
core::Error script_escape_error(std::string_view path);

// Lexical judgement of a name taken from an archive (or any other outside text
// meant to stay inside a folder): "/"-separated components; a backslash, a root,
// a drive or UNC prefix ("C:", "//") or a ".." component refuses it; "." components
// are dropped. nullopt = refused; an empty path = the name names nothing.
std::optional<fs::path> safe_relative_path(std::string_view name);

}  // namespace vexlo::install
