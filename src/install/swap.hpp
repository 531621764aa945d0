// Puts an unpacked release in the app's place. Apps use one of two layouts
// under apps/: flat (the release is the app folder itself, only its .env
// survives an update) and, for vexlo-connect alone, versions (each release in
// versions/<version>, the "current" and "previous" pointer files naming the one
// in use and the one before it).
//
// A swap must never leave an app with half a release or none, also when the
// launcher is killed in the middle of one. So nothing old is deleted before the
// new release is in place: the old app folder waits in apps/<app>.swap-old, a
// new connector layout is built in apps/<app>.swap-new, a replaced version
// folder waits in versions/.<version>.swap-old, and the .env waits in
// apps/<app>.env-preservado. A rollback's restore from a backup ZIP works the
// same way: the ZIP is unpacked whole into apps/<app>.restore-new and the
// folder it replaces waits in apps/<app>.restore-old. Once the new folder is
// in, the replaced one moves to apps/.descarte/ and is deleted in the
// background (deferred_removal.hpp), so the app starts again without waiting
// for the disk. None of these names is a valid app name or version folder
// name, so the installed-apps walk and the pointers never see them. Each step
// is one rename, and every state between two renames is either the old
// release complete or the new one complete plus leftovers that
// recover_interrupted_swap knows how to finish:
//   - app folder missing, apps/<app>.swap-old present: the old one goes back;
//   - both present: the new one is in, the aside folder is removed (for the
//     connector it becomes apps/<app>.previous, as a finished first move does);
//   - apps/<app>.swap-new present: an unfinished new layout, removed;
//   - apps/<app>.env-preservado present beside an app folder: it is the app's
//     own .env (it wins over one the release brought) and goes back in;
//   - apps/<app>.restore-old: back in place when the app folder is missing, else removed;
//   - apps/<app>.restore-new: a restore that had not swapped in, removed;
//   - versions/.<v>.swap-old: back to versions/<v> when that is missing, else removed;
//   - apps/<app>.replaced and versions/.<v>.replaced (the release an install
//     replaced, kept until its outcome is recorded): back in place when the
//     place is empty; else kept while the app's install journal is there
//     (install_journal.hpp decides), removed when it is not;
//   - the connector's marker is brought in line with versions/<current>;
//   - temporary files of markers and pointers, partial backup ZIPs
//     (backups/<app>/*.zip.XXXXXX) and replaced folders in apps/.descarte/ that
//     this process is not deleting right now are removed.
//
// What the launcher does with a half-finished swap: recover_interrupted_swaps
// runs once at start-up, before the watchdog starts any app, and
// recover_interrupted_swap runs for the app at the start of every swap, so a
// swap cut short (crash, kill, power loss) is finished or undone before the
// app is started or installed again. Each repair is written to the launcher log.
//
// Everything here runs on the install's worker thread (or at start-up), with
// the app in the maintenance set; no locks are taken.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "install/install_context.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

inline constexpr std::string_view kVersionsLayoutApp = "vexlo-connect";

// Moves the context's extracted_dir into place for app at to_version, keeps the
// .env, removes the downloaded archive and writes the release marker. On
// failure the app's previous release is back in place where that was possible.
// A folder the swap would remove or rename that a live process still uses
// refuses it before anything is touched (see check_app_folders_free).
[[nodiscard]] core::Status effect_swap(InstallContext& ctx, std::string_view app, std::string_view to_version);

// Linux lets a folder be renamed or removed under a running program, so the
// swap would leave the old release running from deleted files, its process
// record gone with the folder, and the start step would start the new release
// beside it. So a swap is refused while a live process runs a program from
// inside the app folder (apps/<app>, every version of the connector included,
// or the connector's apps/<app>.previous) or works in it: Io
// "Text file busy (os error 26): <folder>". A plan stops the app first.
[[nodiscard]] core::Status check_app_folders_free(const core::Paths& paths, std::string_view app);

// Where the parts of a swap wait; none of these is a valid app or version folder name.
fs::path swap_aside_dir(const core::Paths& paths, std::string_view app);      // apps/<app>.swap-old
fs::path swap_fresh_dir(const core::Paths& paths, std::string_view app);      // apps/<app>.swap-new
fs::path preserved_env_file(const core::Paths& paths, std::string_view app);  // apps/<app>.env-preservado
fs::path restore_fresh_dir(const core::Paths& paths, std::string_view app);   // apps/<app>.restore-new
fs::path restore_aside_dir(const core::Paths& paths, std::string_view app);   // apps/<app>.restore-old

// Where an install's swap keeps the release it replaces until the outcome is
// recorded (ctx.keep_replaced): apps/<app>.replaced for a flat app, and
// versions/.<version>.replaced when the connector's swap replaces a version
// folder with one of the same version. The connector's first move into the
// versions layout keeps its old folder as apps/<app>.previous anyway.
fs::path replaced_dir(const core::Paths& paths, std::string_view app);
fs::path replaced_version_dir(const core::Paths& paths, std::string_view app, std::string_view version);

// The folder that holds the release a swap of app to version `to` replaced,
// judged from the connector's current pointer before that swap (none for a
// flat app): the kept folder above, or for the connector's update between two
// versions the old version folder, which stays where it is.
fs::path replaced_release_folder(const core::Paths& paths, std::string_view app, std::string_view to,
                                 const std::optional<std::string>& current_before);

// Puts back the release a swap of app to `to` replaced, from the folder above
// (no backup ZIP needed): a kept folder takes the app folder's (or the version
// folder's) place the way a restore does, with the app's own .env; for the
// connector the pointers go back to what they were and its marker follows the
// current version. before_swap_in, when given, may complete the folder before
// it goes in. A missing folder fails with the system's "No such file" text.
[[nodiscard]] core::Status restore_replaced_release(
    const core::Paths& paths, std::string_view app, std::string_view to,
    const std::optional<std::string>& current_before, const std::optional<std::string>& previous_before,
    const std::function<core::Status(const fs::path& folder)>& before_swap_in = {});

// Replaces the app folder with the contents of a backup ZIP the way a release
// comes in: the ZIP is unpacked whole into apps/<app>.restore-new, and only
// then does that copy take the folder's place (the folder aside, the copy in,
// the folder deleted later). A ZIP that is refused or fails to unpack leaves
// the app folder as it was. before_swap_in, when given, may complete the
// unpacked copy (a failure abandons the restore).
[[nodiscard]] core::Status swap_in_backup(
    const core::Paths& paths, std::string_view app, const fs::path& zip,
    const std::function<core::Status(const fs::path& unpacked)>& before_swap_in = {});

// Finishes or undoes a swap of app that was cut short (see above). Success when
// there was nothing to do. The app name must be valid.
[[nodiscard]] core::Status recover_interrupted_swap(const core::Paths& paths, std::string_view app);

// The same for every app under apps/ or backups/ (and every app with leftovers
// of a swap); the first failure is returned after every app has been tried.
[[nodiscard]] core::Status recover_interrupted_swaps(const core::Paths& paths);

// The apps recover_interrupted_swaps looks at.
std::set<std::string> apps_with_swap_state(const core::Paths& paths);

}  // namespace vexlo::install
