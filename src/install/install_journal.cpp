/*
 * Keeps a record on disk of a swap whose outcome is still open, so a later start can take an
 * interrupted install back. open_install_journal writes it ahead of the swap,
 * note_database_touched updates it and close_install_journal removes it once the outcome stands.
 * If the process ends in between, finish_install_journal compares the release marker in the app
 * folder with the one the journal undoes, then either drops the journal or stops the app and
 * restores the replaced release. The journal goes before the folders kept aside, because as long
 * as it exists it may need them.
 */
#include "install/install_journal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fs_util.hpp"
#include "core/json.hpp"
#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "install/deferred_removal.hpp"
#include "install/rollback.hpp"
#include "install/swap.hpp"
#include "platform/file.hpp"
#include "platform/proc.hpp"

namespace vexlo::install {

namespace {

constexpr std::string_view kJournalFile = ".vexlo-rollback.json";
constexpr std::string_view kInterruptedFile = ".vexlo-interrupted-install.json";

fs::path journal_folder(const core::Paths& paths, std::string_view app) {
    return paths.root / "backups" / std::string(app);
}

// Looks at a link itself, so a dangling one counts as something. So does a path whose state cannot
// be read: the answer is no just for a definite not_found.
bool something_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

core::Json marker_json(const core::ReleaseMarker& m) {
    core::Json j;
    core::to_json(j, m);
    return j;
}

// A missing key, a null and a value of another type all read as none, which is why journal_text
// may write null or leave a field out.
std::optional<std::string> text_at(const core::Json& j, const char* key) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
}

// A marker lacking platform, version or installedAt counts as no marker; releaseId alone may be
// missing.
std::optional<core::ReleaseMarker> marker_at(const core::Json& j, const char* key) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_object()) return std::nullopt;
    const core::Json& m = j[key];
    auto platform = text_at(m, "platform"), version = text_at(m, "version"), at = text_at(m, "installedAt");
    if (!platform || !version || !at) return std::nullopt;
    return core::ReleaseMarker{*platform, *version, text_at(m, "releaseId"), *at};
}

// installedAt tells two installs of one version apart: after 1.2.0 is installed over 1.2.0, the
// time may be all that differs between the two markers.
bool same_release(const core::ReleaseMarker& a, const core::ReleaseMarker& b) {
    return a.platform == b.platform && a.version == b.version && a.releaseId == b.releaseId &&
           a.installedAt == b.installedAt;
}

std::string journal_text(const InstallJournal& journal) {
    core::Json j = core::Json::object();
    j["app"] = journal.app;
    j["fromVersion"] = core::json_opt(journal.from_version);
    j["toVersion"] = journal.to_version;
    if (journal.zip) j["zip"] = journal.zip->string();
    if (journal.undoes) j["undoes"] = marker_json(*journal.undoes);
    j["replaced"] = journal.replaced ? marker_json(*journal.replaced) : core::Json(nullptr);
    if (journal.current_before) j["currentBefore"] = *journal.current_before;
    if (journal.previous_before) j["previousBefore"] = *journal.previous_before;
    if (journal.backup_id) j["backupId"] = *journal.backup_id;
    j["databaseTouched"] = journal.database_touched;
    return core::to_pretty(j);
}

// Written for good before the swap relies on it: the file is flushed before
// its rename (write_file_atomic) and the folder after it.
core::Status write_journal(const core::Paths& paths, const InstallJournal& journal) {
    const fs::path folder = journal_folder(paths, journal.app);
    if (auto st = core::claim_private_folder(folder); !st) return st;
    if (auto st = core::write_file_atomic(install_journal_path(paths, journal.app), journal_text(journal),
                                          /*owner_only=*/true);
        !st)
        return st;
    if (auto ec = platform::sync_folder(folder)) return core::fail(core::Error::io(ec));
    return {};
}

// A journal that is not there counts as removed, and so does one whose backup folder does not
// exist.
core::Status remove_journal(const core::Paths& paths, std::string_view app) {
    std::error_code ec;
    fs::remove(install_journal_path(paths, app), ec);
    if (ec) return core::fail(core::Error::io(ec));
    // Flushed, so a power cut never brings back a journal that would undo a release that passed.
    if (auto sync = platform::sync_folder(journal_folder(paths, app)))
        if (sync != std::errc::no_such_file_or_directory) return core::fail(core::Error::io(sync));
    return {};
}

// The folders a swap kept aside for the journal's install (the connector's
// apps/<app>.previous is its ordinary state and stays).
void discard_kept(const core::Paths& paths, std::string_view app, std::string_view to) {
    if (something_at(replaced_dir(paths, app))) discard_later(paths, app, replaced_dir(paths, app));
    // The version may come from a file and becomes part of a path here, so it must first pass as a
    // plain folder name.
    if (core::is_valid_version_folder(to) && something_at(replaced_version_dir(paths, app, to)))
        discard_later(paths, app, replaced_version_dir(paths, app, to));
}

struct ReadJournal {
    InstallJournal journal;
    std::string versions;  // "<to> -> <from>" for the log
};

// The journal as recorded, or why it cannot be used. A ZIP it names must be
// one of the app's own backups.
core::Result<ReadJournal> read_journal(const core::Paths& paths, std::string_view app) {
    const auto no_zip = [] { return core::fail_with("sem ZIP do app"); };
    const auto text = core::read_small_file(install_journal_path(paths, app));
    if (!text) return core::fail_with(text.error().message());
    auto doc = core::parse_json_strict(*text);
    if (!doc) return core::fail(doc.error());
    const core::Json& j = doc->root;
    // The app named inside must be the one whose folder holds the file, or the journal would steer
    // the restore of a different app.
    if (text_at(j, "app") != std::string(app)) return no_zip();
    ReadJournal out;
    InstallJournal& journal = out.journal;
    journal.app = std::string(app);
    journal.from_version = text_at(j, "fromVersion");
    journal.to_version = text_at(j, "toVersion").value_or("");
    journal.undoes = marker_at(j, "undoes");
    journal.replaced = marker_at(j, "replaced");
    journal.current_before = text_at(j, "currentBefore");
    journal.previous_before = text_at(j, "previousBefore");
    journal.backup_id = text_at(j, "backupId");
    // A missing or non-boolean value reads as not touched.
    journal.database_touched =
        j.contains("databaseTouched") && j["databaseTouched"].is_boolean() && j["databaseTouched"].get<bool>();
    if (auto zip = text_at(j, "zip")) {
        const fs::path p = *zip;
        // The paths are compared as written, so the ZIP must lie directly in the app's own backup
        // folder: for app shop, backups/shop/a.zip under the root passes, while
        // backups/shop/old/a.zip and backups/blog/a.zip are refused.
        if (p.parent_path() != journal_folder(paths, app) || p.extension() != ".zip") return no_zip();
        journal.zip = p;
    } else if (!journal.undoes) {
        return no_zip();  // an older launcher's journal always named one
    }
    // With undoes set, toVersion goes on to name the folders to restore from and to discard, so it
    // must be present and agree with the marker.
    if (journal.undoes && (journal.to_version.empty() || journal.undoes->version != journal.to_version))
        return core::fail_with("sem a versão que desfaz");
    out.versions = fmt::format("{} -> {}", text_at(j, "toVersion").value_or("desconhecida"),
                               journal.from_version.value_or("desconhecida"));
    return out;
}

void write_interrupted_install(const core::Paths& paths, const InstallJournal& journal, bool undone,
                               const std::vector<std::string>& recovery) {
    // The status is rolled_back when undone is set and failed otherwise; recovery carries the
    // lines that tell the user what was done or is left to do.
    const core::InterruptedInstall record{journal.from_version, journal.to_version, undone ? "rolled_back" : "failed",
                                          recovery, core::now_rfc3339()};
    const fs::path file = interrupted_install_path(paths, journal.app);
    // The record lives inside the app folder. Without that folder there is no place for it, and
    // none is made.
    if (!fs::is_directory(file.parent_path())) return;
    if (auto st = core::write_file_atomic(file, core::to_pretty(core::Json(record))); !st)
        (void)core::launcher_log(paths, fmt::format("instalação interrompida de {}: registro NÃO foi gravado: {}",
                                                    journal.app, st.error().text()));
}

// A journal of an older launcher: its rollback was restoring this ZIP.
core::Status finish_rollback_journal(const core::Paths& paths, std::string_view app, const ReadJournal& read) {
    auto log = [&](std::string_view what) {
        (void)core::launcher_log(paths, fmt::format("rollback interrompido de {}: {}", app, what));
    };
    // read_journal refuses a journal that has neither undoes nor a ZIP, and this function is
    // called just for those without undoes, so the ZIP is set here.
    const fs::path& zip = *read.journal.zip;
    std::error_code ec;
    if (!fs::is_regular_file(zip, ec)) {
        // Without its ZIP this rollback cannot be finished at a later start either, so the journal
        // is dropped and the call counts as done.
        log(fmt::format("{}: FALHOU: {} não existe; diário removido", read.versions, zip.string()));
        (void)remove_journal(paths, app);
        return {};
    }
    if (auto st = swap_in_backup(paths, app, zip, keep_live_process_record(paths, app)); !st) {
        log(fmt::format("{}: restauração de {} FALHOU: {}", read.versions, zip.string(), st.error().text()));
        // The journal stays in place, so the next start tries the restore again.
        return st;
    }
    (void)remove_journal(paths, app);
    log(fmt::format("{}: código restaurado de {}", read.versions, zip.string()));
    return {};
}

// Stops what runs the release a journal undoes: the app's recorded process,
// and any the ended launcher started without getting to record it (it ended
// between the spawn and the record), found by the folder it runs from or in.
// Since the swap nothing else could have entered that folder: it is the new
// release, and the old one's processes were stopped before the swap moved it.
core::Status stop_unchecked_release(const core::Paths& paths, std::string_view app,
                                    const supervise::StopTimings& timings) {
    if (auto stopped = supervise::stop_app_and_wait(paths, app, timings); !stopped)
        return core::fail(core::Error::step_failed("stop", stopped.error().text()));
    const fs::path folder = paths.app_dir(app);
    // A bounded number of rounds: a process that comes back each time is not ours to chase.
    for (int round = 0; round < 8; ++round) {
        // One process is found per round; the next round looks for another, or finds the same one
        // again if it outlived both attempts below.
        const auto pid = platform::process_using_folder(folder, platform::FolderUse::program_or_working_dir);
        if (!pid) break;
        // The first attempt gets the full grace time, the forced one ten polls: with a poll of 200
        // ms that is 2 s. The wait ends as soon as the process is gone.
        for (const bool force : {false, true}) {
            (void)supervise::stop_app_process(*pid, force);
            const auto deadline = std::chrono::steady_clock::now() + (force ? timings.poll * 10 : timings.grace);
            while (platform::process_running(*pid) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(timings.poll);
            if (!platform::process_running(*pid)) break;
        }
    }
    // The loop keeps no result of its own. What the caller gets is the verdict of this check, also
    // when the eight rounds ran out.
    return check_app_folders_free(paths, app);
}

}  // namespace

// Lies with the backups and not in the app folder, so replacing that folder does not carry the
// journal off.
fs::path install_journal_path(const core::Paths& paths, std::string_view app) {
    return journal_folder(paths, app) / std::string(kJournalFile);
}

// Unlike the journal this lies inside the app folder, so it has to be written after a restore that
// replaces the folder.
fs::path interrupted_install_path(const core::Paths& paths, std::string_view app) {
    return paths.app_dir(app) / std::string(kInterruptedFile);
}

// Must run before the swap. installed_at and run.journal change only once the journal is on disk;
// if writing fails, keep_replaced is false again and the run still holds whatever journal it had.
core::Status open_install_journal(InstallContext& ctx, const InstallPlan& plan, InstallRun& run) {
    // With no unpacked release there is nothing for a swap to put in place, so there is nothing to
    // record.
    if (!ctx.extracted_dir) return {};
    if (auto st = core::check_app_name(plan.app); !st) return st;
    const core::Paths& paths = ctx.paths;
    // One time serves both the journal's undoes marker and, through the context, the marker the
    // swap stamps. finish_install_journal recognises the release by this match, so the two must
    // not be taken from separate clock readings.
    const std::string installed_at = core::now_rfc3339();
    InstallJournal journal;
    if (run.journal) {
        // A second swap: going back still means the release before the first one.
        journal = *run.journal;
        // What a second swap replaces is the release the first one put in, and no rollback goes
        // back to that.
        ctx.keep_replaced = false;
    } else {
        journal.app = plan.app;
        journal.from_version = plan.fromVersion;
        journal.replaced = core::read_release_marker(paths.app_dir(plan.app));
        // These pointers have to be read now, since after the swap they no longer tell which
        // version was current before it.
        if (plan.app == kVersionsLayoutApp) {
            journal.current_before = core::read_version_pointer(paths.app_dir(plan.app), "current");
            if (journal.current_before)
                journal.previous_before = core::read_version_pointer(paths.app_dir(plan.app), "previous");
        }
        ctx.keep_replaced = true;
    }
    // Filled in anew for a second swap too, since steps in between may have made a backup or
    // touched the database. The fields set above keep describing the release before the first
    // swap.
    journal.to_version = plan.toVersion;
    journal.zip = run.archive_zip;
    journal.backup_id = run.backup_id;
    journal.database_touched = run.database_touched;
    journal.undoes = core::ReleaseMarker{plan.app, plan.toVersion, ctx.release_id, installed_at};
    if (auto st = write_journal(paths, journal); !st) {
        ctx.keep_replaced = false;
        return st;
    }
    ctx.installed_at = installed_at;
    run.journal = std::move(journal);
    return {};
}

// Belongs before the step's work on the database. If the process ended after that work but before
// this note, the next start would read an untouched database and report the restored code as a
// complete undo.
void note_database_touched(const core::Paths& paths, InstallRun& run) {
    // The file is rewritten at the first touch alone. A failed write is logged and does not stop
    // the install.
    if (!run.journal || run.journal->database_touched) return;
    run.journal->database_touched = true;
    if (auto st = write_journal(paths, *run.journal); !st)
        (void)core::launcher_log(paths, fmt::format("  diário da instalação NÃO foi gravado: {}", st.error().text()));
}

void close_install_journal(const core::Paths& paths, InstallRun& run) {
    if (!run.journal) return;
    // Taken out of the run first, so a second call does nothing, even when the removal below
    // fails.
    const InstallJournal journal = *std::exchange(run.journal, std::nullopt);
    if (auto st = remove_journal(paths, journal.app); !st) {
        // Kept aside too: the journal still names it.
        (void)core::launcher_log(paths, fmt::format("  diário da instalação NÃO foi removido: {}", st.error().text()));
        return;
    }
    discard_kept(paths, journal.app, journal.to_version);
}

// Settles what an ended process left behind for one app, and may be run again. A failed stop or
// restore returns its error and keeps the journal for another try; an unreadable journal is
// logged, dropped and counted as done, so it does not come up as an error at each start.
core::Status finish_install_journal(const core::Paths& paths, std::string_view app,
                                    const supervise::StopTimings& stop_timings) {
    if (auto st = core::check_app_name(app); !st) return st;
    if (!something_at(install_journal_path(paths, app))) return {};
    auto read = read_journal(paths, app);
    if (!read) {
        (void)core::launcher_log(paths,
                                 fmt::format("rollback interrompido de {}: FALHOU: diário ilegível ({}), removido", app,
                                             read.error().text()));
        (void)remove_journal(paths, app);
        return {};
    }
    // A journal without undoes comes from an older launcher and has no marker to compare, so it
    // takes the ZIP restore directly.
    if (!read->journal.undoes) return finish_rollback_journal(paths, app, *read);

    const InstallJournal& journal = read->journal;
    auto log = [&](std::string_view what) {
        (void)core::launcher_log(paths,
                                 fmt::format("instalação interrompida de {}: {}: {}", app, read->versions, what));
    };
    // The marker in place decides. Take an install from 1.0 to 1.1: the replaced 1.0 marker means
    // there is nothing left to undo, the 1.1 marker with the journal's installedAt means the swap
    // happened without an outcome, and anything else belongs to neither.
    const auto in_place = core::read_release_marker(paths.app_dir(app));
    if (!in_place || !same_release(*in_place, *journal.undoes)) {
        // Nothing of that install is in place: it never swapped, its rollback
        // had finished, or a later install put another release there.
        if (in_place && journal.replaced && same_release(*in_place, *journal.replaced)) {
            log(fmt::format("a versão {} continua no lugar", in_place->version));
            // The old release is already there, so the install counts as undone with no recovery
            // lines.
            write_interrupted_install(paths, journal, true, {});
        } else {
            // What lies here is neither the release to undo nor the one it replaced, so it is left
            // alone and no interrupted install is recorded for it.
            log(fmt::format("a pasta tem {}; diário descartado",
                            in_place ? fmt::format("a versão {}", in_place->version) : std::string("outra coisa")));
        }
        if (auto st = remove_journal(paths, app); !st) return st;
        discard_kept(paths, app, journal.to_version);
        return {};
    }

    // The release that install put in never got its outcome. Its processes run
    // unchecked code from the folder about to be replaced: they stop first.
    std::vector<std::string> recovery;
    // The common way out when stopping or restoring fails. The journal and the folders kept aside
    // are not touched, so the next start can go through the same work again, and the record says
    // failed until then.
    auto keep_for_next_start = [&](const core::Error& error, std::string text) {
        recovery.push_back(std::move(text));
        log(fmt::format("{} (diário mantido)", fmt::join(recovery, "; ")));
        write_interrupted_install(paths, journal, false, recovery);
        return core::fail(error);
    };
    if (auto stopped = stop_unchecked_release(paths, app, stop_timings); !stopped)
        return keep_for_next_start(stopped.error(),
                                   fmt::format("FALHA ao restaurar o código: {}", stopped.error().text()));

    // Starts true and is lowered by whatever could not be taken back; it picks the status of the
    // record at the end.
    bool undone = true;
    std::error_code ec;
    // Looked at below without following links, so a link standing in its place does not count as
    // the kept folder.
    const fs::path folder = replaced_release_folder(paths, app, journal.to_version, journal.current_before);
    // The backup ZIP comes first. The folder the swap kept aside serves when the journal names no
    // ZIP or the file is no longer there.
    if (journal.zip && fs::is_regular_file(*journal.zip, ec)) {
        if (auto st = swap_in_backup(paths, app, *journal.zip); !st)
            return keep_for_next_start(st.error(), fmt::format("FALHA ao restaurar o código: {}", st.error().text()));
        recovery.emplace_back("código restaurado do ZIP");
    } else if (fs::is_directory(fs::symlink_status(folder, ec))) {
        if (auto st = restore_replaced_release(paths, app, journal.to_version, journal.current_before,
                                               journal.previous_before);
            !st)
            return keep_for_next_start(st.error(), fmt::format("FALHA ao restaurar o código: {}", st.error().text()));
        recovery.emplace_back("código restaurado da pasta anterior");
    } else {
        recovery.emplace_back("sem ZIP para restaurar: o roteiro não tinha o passo archive");
        // With neither source the new release stays in place, stopped. The journal is still
        // removed below, since another start would have nothing more to restore from.
        undone = false;
    }
    if (journal.database_touched) {
        // The app's restore script may run for half an hour: not at start-up.
        recovery.push_back(journal.backup_id
                               ? fmt::format("banco não restaurado: restaure o dump {}", *journal.backup_id)
                               : std::string("sem dump para restaurar: o roteiro não tinha o passo backup"));
        // Old code over a changed database is not a full undo: even when the code came back, the
        // status becomes failed and the recovery line names the dump to restore, if there is one.
        undone = false;
    }
    log(fmt::format("{}", fmt::join(recovery, "; ")));
    // Comes after the restore, which replaces the folder this record lies in.
    write_interrupted_install(paths, journal, undone, recovery);
    if (auto st = remove_journal(paths, app); !st) return st;
    discard_kept(paths, app, journal.to_version);
    return {};
}

void discard_install_journal(const core::Paths& paths, std::string_view app) {
    if (!core::is_valid_app_name(app)) return;
    // The version is read before the file goes, because it is needed to find the version folder
    // kept aside. A journal that cannot be read is removed all the same.
    auto read = read_journal(paths, app);
    if (auto st = remove_journal(paths, app); !st) return;
    discard_kept(paths, app, read ? read->journal.to_version : std::string());
}

// A missing backups folder gives an empty list, and an error partway ends the walk with the names
// found so far. The order is whatever the file system yields.
std::vector<std::string> apps_with_install_journal(const core::Paths& paths) {
    std::vector<std::string> apps;
    std::error_code ec;
    for (fs::directory_iterator it(paths.root / "backups", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (core::is_valid_app_name(name) && something_at(install_journal_path(paths, name))) apps.push_back(name);
    }
    return apps;
}

core::Status finish_install_journals(const core::Paths& paths, const supervise::StopTimings& stop_timings) {
    // A failure does not keep the remaining apps from their turn. Just the first error is kept: if
    // blog and then crm fail, blog's comes back. The names were gathered beforehand, so restores
    // do not disturb the walk through the folder.
    core::Status first;
    for (const std::string& app : apps_with_install_journal(paths))
        if (auto st = finish_install_journal(paths, app, stop_timings); !st && first) first = std::move(st);
    return first;
}

// Gives none for a record that is missing, damaged or has an unknown status. fromVersion may be
// absent, as for a first install, and recovery entries that are not text are skipped.
std::optional<core::InterruptedInstall> read_interrupted_install(const core::Paths& paths, std::string_view app) {
    if (!core::is_valid_app_name(app)) return std::nullopt;
    const auto text = core::read_utf8_file(interrupted_install_path(paths, app));
    if (!text) return std::nullopt;
    auto doc = core::parse_json_strict(*text);
    if (!doc) return std::nullopt;
    const core::Json& j = doc->root;
    auto to = text_at(j, "toVersion"), status = text_at(j, "status"), at = text_at(j, "undoneAt");
    if (!to || !status || !at || (*status != "rolled_back" && *status != "failed")) return std::nullopt;
    core::InterruptedInstall record{text_at(j, "fromVersion"), *to, *status, {}, *at};
    if (j.contains("recovery") && j["recovery"].is_array())
        for (const core::Json& line : j["recovery"])
            if (line.is_string()) record.recovery.push_back(line.get<std::string>());
    return record;
}

// A record that is already gone is fine, and a failed removal is ignored.
void clear_interrupted_install(const core::Paths& paths, std::string_view app) {
    if (!core::is_valid_app_name(app)) return;
    std::error_code ec;
    fs::remove(interrupted_install_path(paths, app), ec);
}

}  // namespace vexlo::install
