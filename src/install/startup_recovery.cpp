/*
 * Repairs what an interrupted launcher left in the data folder. recover_at_start gathers names
 * from swap state, install journals and downloads, claims each one, and under that claim finishes
 * its swap, then its journal, then clears its downloads and, for the versioned app, its unnamed
 * versions. Sweeps that need no claim follow the loop. Swap and journal failures reach the caller,
 * while the removals made here at most write to the log.
 */
#include "install/startup_recovery.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "install/deferred_removal.hpp"
#include "install/install_journal.hpp"
#include "install/install_lock.hpp"
#include "install/swap.hpp"
#include "platform/proc.hpp"
#include "supervise/app_status.hpp"
#include "supervise/local_postgres.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

namespace {

// The pid of "<base>.tmp.<pid>.<n>" when name has that form for one of bases.
std::optional<std::uint32_t> temporary_writer(std::string_view name, const std::set<std::string, std::less<>>& bases) {
    // For ".env.tmp.4312.7" the base is ".env" and the rest "4312.7", which gives pid 4312 and
    // counter "7". The base must match exactly, so a foreign file with a similar ending is left
    // alone.
    const auto tmp = name.rfind(".tmp.");
    if (tmp == std::string_view::npos || !bases.contains(name.substr(0, tmp))) return std::nullopt;
    const std::string_view rest = name.substr(tmp + 5);
    const auto dot = rest.find('.');
    // An empty pid ("x.tmp..3") or an empty counter ("x.tmp.12.") is not the launcher's form.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
    const std::string_view pid_text = rest.substr(0, dot), counter = rest.substr(dot + 1);
    // A second dot falls into the counter and fails here: "x.tmp.12.7.1" has the counter "7.1".
    for (std::string_view part : {pid_text, counter})
        for (char c : part)
            if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t pid = 0;
    // Digits alone do not make a pid: 4294967296 does not fit 32 bits, from_chars reports it, and
    // the file stays.
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || end != pid_text.data() + pid_text.size()) return std::nullopt;
    return pid;
}

void remove_temporaries_in(const core::Paths& paths, const fs::path& folder,
                           const std::set<std::string, std::less<>>& bases) {
    std::error_code ec;
    // Paths are collected before anything is deleted, because what a directory iterator shows of
    // entries removed during its walk is unspecified. A missing folder simply yields none.
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto pid = temporary_writer(it->path().filename().native(), bases);
        // A writer that still runs (this launcher, a command host) may be about to rename it.
        if (!pid || platform::process_running(*pid)) continue;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) found.push_back(it->path());
    }
    for (const fs::path& p : found) {
        // remove returns false both on an error and when the file is already gone, so just real
        // removals are logged.
        if (fs::remove(p, ec))
            (void)core::launcher_log(paths, fmt::format("arquivo temporário abandonado removido: {}",
                                                        p.lexically_relative(paths.root).string()));
    }
}

// Folders directly below dir (not through links).
std::vector<fs::path> subfolders(const fs::path& dir) {
    // A finished list, not a live iterator, so callers may delete the folders while looping over
    // it. A missing or unreadable dir gives an empty list.
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
    return out;
}

}  // namespace

void remove_abandoned_temporary_files(const core::Paths& paths) {
    const std::set<std::string, std::less<>> app_files = {".env", std::string(core::kReleaseMarkerFile),
                                                          std::string(supervise::kProcessRecordFile), "current",
                                                          "previous"};
    remove_temporaries_in(paths, paths.root, {"settings.json", "settings.json.bad"});
    for (const fs::path& app : subfolders(paths.root / "apps")) {
        if (!core::is_valid_app_name(app.filename().string())) continue;
        remove_temporaries_in(paths, app, app_files);
        for (const fs::path& version : subfolders(app / "versions"))
            remove_temporaries_in(paths, version, {std::string(core::kReleaseMarkerFile)});
    }
    // A kill while the rollback wrote its journal leaves the journal's temporary file.
    for (const fs::path& backups : subfolders(paths.root / "backups")) {
        const std::string app = backups.filename().string();
        if (!core::is_valid_app_name(app)) continue;
        // The journal's file name is taken from install_journal_path, so the sweep looks for the
        // same name the journal is written under.
        remove_temporaries_in(paths, backups, {install_journal_path(paths, app).filename().string()});
    }
    for (const fs::path& runtime : subfolders(paths.root / "runtime"))
        remove_temporaries_in(paths, runtime, {std::string(core::kRuntimeMarkerFile)});
    // The scan does not descend, so only configuration temporaries directly in the database folder
    // can match.
    remove_temporaries_in(paths, supervise::database_dir(paths), {"postgresql.conf", "vexlo.conf", "pg_hba.conf"});
}

// Needs the app's install claim, and must follow swap and journal recovery: a folder just renamed
// in by a running install has no pointer yet and would be deleted.
void prune_unnamed_versions(const core::Paths& paths) {
    const std::string_view app = kVersionsLayoutApp;
    const fs::path app_dir = paths.app_dir(app);
    const auto current = core::read_version_pointer(app_dir, "current");
    // Without a readable "current", the version in use cannot be told from the others, so nothing
    // is removed.
    if (!current) return;
    const auto previous = core::read_version_pointer(app_dir, "previous");
    for (const fs::path& version : subfolders(paths.versions_dir(app))) {
        const std::string name = version.filename().string();
        // With current 1.4.0 and previous 1.3.2, a folder 1.5.0 goes and the other two stay. With
        // no "previous", as after a first install, only "current" protects a folder.
        if (!core::is_valid_version_folder(name) || name == *current || (previous && name == *previous)) continue;
        if (auto st = core::remove_tree(version); st)
            (void)core::launcher_log(paths, fmt::format("{}: versão {} sem ponteiro removida", app, name));
        else
            (void)core::launcher_log(paths, fmt::format("{}: versão {} sem ponteiro NÃO foi removida: {}", app, name,
                                                        st.error().text()));
    }
}

namespace {

// The install name and version of a staging folder ("<name>_<version>") or of
// its archive ("<name>_<version>.tar.gz").
std::optional<std::string> download_owner(const fs::directory_entry& entry) {
    std::string name = entry.path().filename().string();
    std::error_code ec;
    const bool folder = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (!folder) {
        // Whatever is not a real folder must be an archive; a link to a folder fails here and is
        // ignored.
        if (!name.ends_with(".tar.gz") || !entry.is_regular_file(ec)) return std::nullopt;
        // 7 is the length of ".tar.gz"; what remains has the same form as a staging folder's name.
        name.resize(name.size() - 7);
    }
    // The first underscore splits the name: "vendas_1.2.0" gives "vendas" and "1.2.0". Later
    // underscores fall into the version part.
    const auto sep = name.find('_');
    if (sep == std::string::npos) return std::nullopt;
    std::string owner = name.substr(0, sep);
    if (!core::is_valid_app_name(owner) || !core::is_valid_version_folder(name.substr(sep + 1))) return std::nullopt;
    return owner;
}

}  // namespace

std::set<std::string> names_with_downloads(const core::Paths& paths) {
    std::set<std::string> names;
    std::error_code ec;
    // A staging folder and its archive give the same owner, which the set holds once.
    for (fs::directory_iterator it(paths.root / "downloads", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (auto owner = download_owner(*it)) names.insert(std::move(*owner));
    return names;
}

// Call it with the install claim on name held: these names carry no pid, so a running install's
// files look just like abandoned ones.
void remove_abandoned_downloads(const core::Paths& paths, std::string_view name) {
    std::vector<fs::path> found;
    std::error_code ec;
    // An entry without an owner gives nullopt, which equals no name, so unrelated files in
    // downloads are not collected.
    for (fs::directory_iterator it(paths.root / "downloads", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (download_owner(*it) == name) found.push_back(it->path());
    for (const fs::path& p : found) {
        if (auto st = core::remove_tree(p))
            (void)core::launcher_log(paths, fmt::format("download abandonado removido: {}",
                                                        p.lexically_relative(paths.root).string()));
        else
            (void)core::launcher_log(paths, fmt::format("download abandonado NÃO foi removido: {}: {}",
                                                        p.lexically_relative(paths.root).string(), st.error().text()));
    }
}

core::Status recover_at_start(const core::Paths& paths, const supervise::StopTimings& stop_timings) {
    std::set<std::string> names = apps_with_swap_state(paths);
    for (std::string& app : apps_with_install_journal(paths)) names.insert(std::move(app));
    // A name found by several sources is handled once; merge leaves duplicates behind in the
    // temporary set.
    names.merge(names_with_downloads(paths));
    core::Status first;
    // first starts as success and takes the first failure only; later ones do not replace it, and
    // the loop goes on.
    auto note = [&](core::Status st) {
        if (!st && first) first = std::move(st);
    };
    for (const std::string& name : names) {
        // Held while its leftovers are looked at, so an install that begins meanwhile waits for it.
        const auto owner = claim_for_recovery(paths, name);
        // No claim means another process is installing this name, so all of its repairs are
        // skipped.
        if (!owner) continue;
        // The swap comes first: it puts a missing app folder back and leaves a replaced release in
        // place while a journal exists, so that the journal step can decide its fate.
        note(recover_interrupted_swap(paths, name));
        note(finish_install_journal(paths, name, stop_timings));
        remove_abandoned_downloads(paths, name);
        // Last, because the steps before it may put version folders back or move the pointers this
        // reads.
        if (name == kVersionsLayoutApp) prune_unnamed_versions(paths);
    }
    // Discards of apps that are gone since.
    (void)remove_stale_discards(paths, "");
    // This also visits apps whose claim was refused; there the pid in each name, not the claim,
    // protects a running writer's files.
    remove_abandoned_temporary_files(paths);
    return first;
}

}  // namespace vexlo::install
