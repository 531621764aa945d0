// What one install of a release carries from step to step: the InstallContext,
// built by the release installation and lent to the executor and every step,
// and the InstallRun, in which the executor notes what the steps did so the
// rollback knows what to undo. Both belong to the install's one worker thread;
// only the cancel flag inside the context is touched by another thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/markers.hpp"
#include "core/paths.hpp"
#include "install/cancel_flags.hpp"
#include "install/download.hpp"
#include "install/plan.hpp"
#include "install/verify.hpp"
#include "supervise/start.hpp"
#include "supervise/stop.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

// Waits of the service steps. A setting: production uses the defaults; tests shorten them.
struct ServiceStepTimings {
    std::chrono::milliseconds health_poll{500};             // at most between two health-check attempts
    std::chrono::milliseconds backup_timeout{1800 * 1000};  // the whole backup request
    supervise::StartWatch start_watch{};                    // how long a fresh start is watched
};

struct InstallContext {
    core::Paths paths;
    ArtifactSource artifact;
    std::optional<fs::path> extracted_dir;  // set by extract, read and cleared by swap
    std::optional<fs::path> archive_file;   // set by extract, removed and cleared by swap
    std::optional<std::string> release_id;
    ProgressSink progress;
    CancelFlag cancel;
    supervise::StopTimings stop_timings{};  // the stop step's waits
    ServiceStepTimings service_timings{};
    DownloadTimings download_timings{};  // the extract step's download waits
    ReleaseKey release_key{};            // the key the extract step's download is proved by
    // Set once the install journal is down (install_journal.hpp): the swap keeps
    // the release it replaces, for the rollback to go back to, until the
    // outcome is recorded, and stamps the release marker with installed_at,
    // which the journal names as the release it undoes.
    bool keep_replaced = false;
    std::optional<std::string> installed_at;

    // The download hooks of the extract step: this context's sink, flag, waits and key.
    DownloadHooks hooks() const {
        DownloadHooks h{progress, cancel};
        h.timings = download_timings;
        h.release_key = release_key;
        return h;
    }
};

// What an install journal records (install_journal.hpp), from just before the
// swap until the outcome is recorded: what the install puts in place and what
// going back needs.
struct InstallJournal {
    std::string app;
    std::optional<std::string> from_version;
    std::string to_version;
    std::optional<fs::path> zip;  // the archive step's backup, when the plan made one
    // The release the swap puts in (its marker) and the one it replaces (none on
    // a first install). A journal of an older launcher names neither.
    std::optional<core::ReleaseMarker> undoes;
    std::optional<core::ReleaseMarker> replaced;
    // The connector's pointers before the swap, when it had a current version.
    std::optional<std::string> current_before;
    std::optional<std::string> previous_before;
    std::optional<std::string> backup_id;
    bool database_touched = false;  // a migrate or run_script step began after the swap
};

struct InstallRun {
    std::optional<std::string> backup_id;
    std::optional<fs::path> archive_zip;
    std::optional<fs::path> extracted_dir;
    std::optional<std::string> stopped_service;  // the one service a rollback starts again
    // What the plan's start steps started: service and family, in step order.
    std::vector<std::pair<std::string, platform::ProcessFamily>> started;
    bool swapped = false;  // set before the swap runs: a half swap counts
    bool database_touched = false;
    // The plan's versions, for the rollback's journal.
    std::optional<std::string> from_version;
    std::string to_version;
    // Written before the first swap; names the folder the rollback can go back
    // to when the plan made no backup ZIP.
    std::optional<InstallJournal> journal;
};

// The plan's fromVersion, or "desconhecida" for a first install.
std::string from_label(const InstallPlan& plan);

// Appends "  {label} ok" or "  {label} FALHOU: {error text}" to the launcher log
// (ignoring a failure to write it).
void log_step_line(const core::Paths& paths, std::string_view label, const core::Error* error);

// Logs the step line for the result and hands the result back unchanged. The
// step family's names: effect_<kind> does a step's work; run_<kind>_step runs
// that effect and logs the step's line through here.
template <class T>
core::Result<T> step_log_result(const core::Paths& paths, std::string_view label, core::Result<T> result) {
    log_step_line(paths, label, result ? nullptr : &result.error());
    return result;
}

}  // namespace vexlo::install
