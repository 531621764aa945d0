// An install cut short after its swap (a crash, a power cut, the launcher
// ended during the start or the health check) would leave a release that never
// passed its check in the app's place, with no word of it and no way back. So
// from just before the swap until its outcome is recorded, an install keeps a
// journal, backups/<app>/.vexlo-rollback.json, written to disk for good (file
// and folder flushed): which release the swap puts in (its marker, by
// installedAt), which one it replaces, the backup ZIP, the connector's pointers
// before the swap, and whether a script touched the database since. The swap
// meanwhile keeps the release it replaced (swap.hpp) so that a plan without an
// archive step can still go back.
//
// A journal found later (at start-up, or by the app's next install before it
// does anything) is finished: when the app folder holds the very release the
// journal names, the install never got its outcome, and the release it
// replaced comes back, from the ZIP or from the kept folder, with the app's
// processes stopped first (they run the unchecked release). One line goes to
// the launcher log, and what was done is kept in apps/<app>/ for the page
// (local_state's interruptedInstall) until the app's next install. When the
// folder holds any other release, the journal no longer applies and goes:
// a journal never undoes a later update. A journal whose restore fails stays
// for the next try.
//
// An older launcher wrote the same file only while a rollback restored its
// ZIP, without naming a release; such a journal is finished as it always was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/ui_records.hpp"
#include "install/install_context.hpp"
#include "install/plan.hpp"
#include "supervise/stop.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

// backups/<app>/.vexlo-rollback.json
fs::path install_journal_path(const core::Paths& paths, std::string_view app);

// Before a swap step: writes the journal (run.journal keeps a copy) and tells
// the swap to keep what it replaces and which installedAt to stamp. A second
// swap in the same run keeps the first one's way back. Nothing is written when
// there is nothing to swap (the swap then refuses at once). A journal that
// cannot be written is the swap's failure: no swap without a way back.
[[nodiscard]] core::Status open_install_journal(InstallContext& ctx, const InstallPlan& plan, InstallRun& run);

// Before a migrate or run_script step after the swap: the journal says that
// the database may have changed (a failure to write it is logged).
void note_database_touched(const core::Paths& paths, InstallRun& run);

// Once the outcome is decided: the journal goes (folder flushed), then the
// release the swap kept aside. Nothing when the run wrote no journal.
void close_install_journal(const core::Paths& paths, InstallRun& run);

// Finishes the app's journal as described above; success when there is none
// or it no longer applies. The error of a restore that failed (the journal stays).
[[nodiscard]] core::Status finish_install_journal(const core::Paths& paths, std::string_view app,
                                                  const supervise::StopTimings& stop_timings = {});

// Removes the app's journal and what the swap kept for it, undoing nothing:
// for an install that goes ahead although the journal could not be finished.
void discard_install_journal(const core::Paths& paths, std::string_view app);

// The apps that have a journal, by their backups folder.
std::vector<std::string> apps_with_install_journal(const core::Paths& paths);

// Every app's journal; the first failure is returned after all were tried.
// The caller makes sure no live install owns them (install_lock.hpp).
[[nodiscard]] core::Status finish_install_journals(const core::Paths& paths,
                                                   const supervise::StopTimings& stop_timings = {});

// apps/<app>/.vexlo-interrupted-install.json: what the last start did about
// an install of the app that was cut short.
fs::path interrupted_install_path(const core::Paths& paths, std::string_view app);
std::optional<core::InterruptedInstall> read_interrupted_install(const core::Paths& paths, std::string_view app);
// At the start of the app's next install.
void clear_interrupted_install(const core::Paths& paths, std::string_view app);

}  // namespace vexlo::install
