#include "install/swap.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "install/archive.hpp"
#include "install/deferred_removal.hpp"
#include "install/install_journal.hpp"
#include "platform/proc.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAsideSuffix = ".swap-old";
constexpr std::string_view kFreshSuffix = ".swap-new";
constexpr std::string_view kParkedEnvSuffix = ".env-preservado";
constexpr std::string_view kRestoreFreshSuffix = ".restore-new";
constexpr std::string_view kRestoreAsideSuffix = ".restore-old";
constexpr std::string_view kReplacedSuffix = ".replaced";

bool something_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

core::Status rename_io(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return core::fail(core::Error::io(ec));
    return {};
}

void rename_quietly(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
}

void remove_quietly(const fs::path& p) { (void)core::remove_tree(p); }

void log_repair(const core::Paths& paths, std::string_view app, std::string_view what) {
    (void)core::launcher_log(paths, fmt::format("swap interrompido de {}: {}", app, what));
}

// versions/.<version>.swap-old: a version folder that a reinstall of the same
// version put aside. The leading dot keeps it from ever being a pointer's target.
fs::path version_aside(const fs::path& versions, std::string_view version) {
    return versions / fmt::format(".{}{}", version, kAsideSuffix);
}

// A write-then-rename cut short leaves its temporary file ("<file>.tmp", or
// a unique name built on it) beside the marker or pointer it was to replace.
bool is_temporary_of(std::string_view name, std::string_view file) {
    return name.size() > file.size() + 1 && name.starts_with(file) && name[file.size()] == '.' &&
           name.find("tmp", file.size()) != std::string_view::npos;
}

// What a kill leaves besides a half-done swap: temporary files of the release
// markers and version pointers, partial backup ZIPs ("<name>.zip.XXXXXX", the
// ZIP writer's temporary file, which the three-ZIP pruning never counts) and
// replaced folders that were still waiting to be deleted.
void remove_kill_leftovers(const core::Paths& paths, std::string_view app) {
    std::vector<fs::path> folders{paths.app_dir(app)};
    std::error_code ec;
    for (fs::directory_iterator it(paths.versions_dir(app), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    }
    std::vector<fs::path> leftovers;
    for (const fs::path& folder : folders) {
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            for (std::string_view file :
                 {core::kReleaseMarkerFile, std::string_view("current"), std::string_view("previous")})
                if (is_temporary_of(name, file) && it->is_regular_file(ec)) leftovers.push_back(it->path());
        }
        ec.clear();
    }
    for (fs::directory_iterator it(paths.root / "backups" / std::string(app), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto zip = name.rfind(".zip.");
        if (zip != std::string::npos && zip > 0 && it->is_regular_file(ec)) leftovers.push_back(it->path());
    }
    for (const fs::path& p : leftovers) {
        if (fs::remove(p, ec))
            log_repair(paths, app, fmt::format("sobra removida: {}", p.lexically_relative(paths.root).string()));
    }
    if (const size_t n = remove_stale_discards(paths, app))
        log_repair(paths, app, fmt::format("{} pasta(s) substituída(s) removida(s)", n));
}

// The new release must be a folder before anything is written into it or moved.
core::Status check_staged(const fs::path& staged) {
    std::error_code ec;
    if (fs::is_directory(staged, ec)) return {};
    return core::fail(core::Error::io(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
}

// Flat layout: apps/<app> is the release. The old folder goes aside, the new
// one comes in, the .env goes back, and only then is the old folder deleted;
// any failure before that puts the old folder (and its .env) back.
core::Status swap_flat(InstallContext& ctx, std::string_view app, const core::ReleaseMarker& marker) {
    const core::Paths& paths = ctx.paths;
    const fs::path staged = *ctx.extracted_dir;
    const fs::path app_dir = paths.app_dir(app);
    const fs::path env = paths.env_file(app);
    const fs::path parked = preserved_env_file(paths, app);
    // An install with a journal keeps the old folder until its outcome is recorded.
    const fs::path aside = ctx.keep_replaced ? replaced_dir(paths, app) : swap_aside_dir(paths, app);
    std::error_code ec;

    // The marker travels inside the release, so the folder is complete the
    // moment it is renamed in.
    if (auto st = check_staged(staged); !st) return st;
    if (auto st = core::write_release_marker(staged, marker); !st) return st;

    bool env_parked = false;
    if (fs::is_regular_file(env, ec)) {
        if (auto st = rename_io(env, parked); !st) return st;
        env_parked = true;
    }
    auto unpark = [&] {
        if (env_parked) rename_quietly(parked, env);
    };

    fs::create_directories(paths.root / "apps", ec);
    if (ec) {
        unpark();
        return core::fail(core::Error::io(ec));
    }
    // An aside folder still here is a leftover the recovery could not remove.
    if (something_at(aside)) {
        if (auto st = core::remove_tree(aside); !st) {
            unpark();
            return st;
        }
    }

    const bool had_old = something_at(app_dir);
    if (had_old) {
        if (auto st = rename_io(app_dir, aside); !st) {
            unpark();
            return st;
        }
    }
    auto put_old_back = [&] {
        if (had_old) rename_quietly(aside, app_dir);
        unpark();
    };

    if (auto st = rename_io(staged, app_dir); !st) {
        put_old_back();
        return st;
    }
    ctx.extracted_dir.reset();

    if (env_parked) {
        // The app's own .env wins over one the release brought.
        if (something_at(env)) fs::remove(env, ec);
        if (auto st = rename_io(parked, env); !st) {
            // Hand the new release back to staging and restore the old one whole.
            std::error_code back;
            fs::rename(app_dir, staged, back);
            if (!back) {
                ctx.extracted_dir = staged;
                put_old_back();
            }
            return st;
        }
    }

    if (had_old && !ctx.keep_replaced) discard_later(paths, app, aside);
    if (auto archive = std::exchange(ctx.archive_file, std::nullopt)) fs::remove(*archive, ec);
    return {};
}

// The connector's first swap into the versions layout (or one whose current
// pointer is missing): the new layout is built complete in apps/<app>.swap-new,
// then takes the app folder's place, and the old folder becomes <app>.previous.
core::Status swap_into_fresh_layout(InstallContext& ctx, std::string_view app, std::string_view to,
                                    const core::ReleaseMarker& marker) {
    const core::Paths& paths = ctx.paths;
    const fs::path staged = *ctx.extracted_dir;
    const fs::path app_dir = paths.app_dir(app);
    const fs::path fresh = swap_fresh_dir(paths, app);
    const fs::path fresh_release = fresh / "versions" / std::string(to);
    const fs::path aside = swap_aside_dir(paths, app);
    const fs::path previous = paths.previous_dir(app);
    std::error_code ec;

    if (auto st = core::remove_tree(fresh); !st) return st;
    if (something_at(aside)) {
        if (auto st = core::remove_tree(aside); !st) return st;
    }
    fs::create_directories(fresh / "versions", ec);
    if (ec) return core::fail(core::Error::io(ec));

    bool moved = false;
    auto abandon = [&](core::Status st) -> core::Status {
        if (moved) {
            std::error_code back;
            fs::rename(fresh_release, staged, back);
            if (!back) ctx.extracted_dir = staged;
        }
        remove_quietly(fresh);
        return st;
    };

    const fs::path old_env = app_dir / ".env";
    if (fs::is_directory(app_dir, ec) && fs::is_regular_file(old_env, ec)) {
        fs::copy_file(old_env, fresh / ".env", fs::copy_options::overwrite_existing, ec);
        if (ec) return abandon(core::fail(core::Error::io(ec)));
    }
    if (auto st = rename_io(staged, fresh_release); !st) return abandon(st);
    moved = true;
    ctx.extracted_dir.reset();
    if (auto st = core::write_version_pointer(fresh, "current", to); !st) return abandon(st);
    if (auto st = core::write_release_marker(fresh, marker); !st) return abandon(st);

    const bool had_old = something_at(app_dir);
    if (had_old) {
        if (something_at(previous)) discard_later(paths, app, previous);
        if (auto st = rename_io(app_dir, aside); !st) return abandon(st);
    }
    if (auto st = rename_io(fresh, app_dir); !st) {
        if (had_old) rename_quietly(aside, app_dir);
        return abandon(st);
    }
    if (had_old) {
        fs::rename(aside, previous, ec);
        if (ec) discard_later(paths, app, aside);
    }
    return {};
}

// The connector's update within the versions layout: the new version folder
// comes in beside the current one and the pointers move.
core::Status swap_within_versions(InstallContext& ctx, std::string_view app, std::string_view to,
                                  const std::string& current) {
    const core::Paths& paths = ctx.paths;
    const fs::path staged = *ctx.extracted_dir;
    const fs::path app_dir = paths.app_dir(app);
    const fs::path versions = paths.versions_dir(app);
    const fs::path target = versions / std::string(to);
    const fs::path target_aside =
        ctx.keep_replaced ? replaced_version_dir(paths, app, to) : version_aside(versions, to);
    std::error_code ec;

    if (something_at(paths.previous_dir(app))) discard_later(paths, app, paths.previous_dir(app));
    fs::create_directories(versions, ec);
    if (ec) return core::fail(core::Error::io(ec));

    // A folder of the same version (a reinstall) waits aside until the new one is in.
    if (something_at(target_aside)) {
        if (auto st = core::remove_tree(target_aside); !st) return st;
    }
    const bool had_target = something_at(target);
    if (had_target) {
        if (auto st = rename_io(target, target_aside); !st) return st;
    }
    if (auto st = rename_io(staged, target); !st) {
        if (had_target) rename_quietly(target_aside, target);
        return st;
    }
    ctx.extracted_dir.reset();

    if (current != to) {
        if (auto st = core::write_version_pointer(app_dir, "previous", current); !st) return st;
    }
    if (auto st = core::write_version_pointer(app_dir, "current", to); !st) return st;
    if (had_target && !ctx.keep_replaced) discard_later(paths, app, target_aside);
    return {};
}

// Keeps versions/<to> and versions/<previous>; everything else goes, silently
// where it cannot.
core::Status prune_versions(const core::Paths& paths, std::string_view app, std::string_view to) {
    const fs::path versions = paths.versions_dir(app);
    const auto previous = core::read_version_pointer(paths.app_dir(app), "previous");
    std::error_code ec;
    fs::directory_iterator it(versions, ec);
    if (ec) return core::fail(core::Error::io(ec));
    std::vector<fs::path> unused;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name == to || (previous && name == *previous)) continue;
        // The version folder this swap replaced, kept for the install's rollback.
        if (it->path() == replaced_version_dir(paths, app, to)) continue;
        unused.push_back(it->path());
    }
    for (const fs::path& p : unused) discard_later(paths, app, p);
    return {};
}

core::Status swap_versions(InstallContext& ctx, std::string_view app, std::string_view to,
                           const core::ReleaseMarker& marker) {
    if (!core::is_valid_version_folder(to))
        return core::fail(core::Error::step_failed("swap", fmt::format("versão com nome de pasta inválido: {}", to)));
    const core::Paths& paths = ctx.paths;
    const fs::path staged = *ctx.extracted_dir;

    if (auto st = check_staged(staged); !st) return st;
    if (auto st = core::write_release_marker(staged, marker); !st) return st;

    const auto current = core::read_version_pointer(paths.app_dir(app), "current");
    if (current) {
        if (auto st = swap_within_versions(ctx, app, to, *current); !st) return st;
    } else {
        if (auto st = swap_into_fresh_layout(ctx, app, to, marker); !st) return st;
    }

    if (auto st = prune_versions(paths, app, to); !st) return st;
    std::error_code ec;
    if (auto archive = std::exchange(ctx.archive_file, std::nullopt)) fs::remove(*archive, ec);
    // versions/<to> already carries the same marker: it came in with the release.
    return core::write_release_marker(paths.app_dir(app), marker);
}

}  // namespace

fs::path swap_aside_dir(const core::Paths& paths, std::string_view app) {
    return paths.root / "apps" / fmt::format("{}{}", app, kAsideSuffix);
}
fs::path swap_fresh_dir(const core::Paths& paths, std::string_view app) {
    return paths.root / "apps" / fmt::format("{}{}", app, kFreshSuffix);
}
fs::path preserved_env_file(const core::Paths& paths, std::string_view app) {
    return paths.root / "apps" / fmt::format("{}{}", app, kParkedEnvSuffix);
}

fs::path replaced_dir(const core::Paths& paths, std::string_view app) {
    return paths.root / "apps" / fmt::format("{}{}", app, kReplacedSuffix);
}
fs::path replaced_version_dir(const core::Paths& paths, std::string_view app, std::string_view version) {
    return paths.versions_dir(app) / fmt::format(".{}{}", version, kReplacedSuffix);
}

fs::path replaced_release_folder(const core::Paths& paths, std::string_view app, std::string_view to,
                                 const std::optional<std::string>& current_before) {
    if (app != kVersionsLayoutApp) return replaced_dir(paths, app);
    if (!current_before) return paths.previous_dir(app);
    if (*current_before == to) return replaced_version_dir(paths, app, to);
    return paths.versions_dir(app) / *current_before;
}

fs::path restore_fresh_dir(const core::Paths& paths, std::string_view app) {
    return paths.root / "apps" / fmt::format("{}{}", app, kRestoreFreshSuffix);
}
fs::path restore_aside_dir(const core::Paths& paths, std::string_view app) {
    return paths.root / "apps" / fmt::format("{}{}", app, kRestoreAsideSuffix);
}

core::Status swap_in_backup(const core::Paths& paths, std::string_view app, const fs::path& zip,
                            const std::function<core::Status(const fs::path& unpacked)>& before_swap_in) {
    if (auto st = core::check_app_name(app); !st) return st;
    if (auto st = recover_interrupted_swap(paths, app); !st) return st;
    const fs::path app_dir = paths.app_dir(app);
    const fs::path fresh = restore_fresh_dir(paths, app);
    const fs::path aside = restore_aside_dir(paths, app);
    std::error_code ec;

    fs::create_directories(fresh, ec);
    if (ec) return core::fail(core::Error::io(ec));
    auto abandon = [&](core::Status st) {
        remove_quietly(fresh);
        return st;
    };
    if (auto st = extract_zip(zip, fresh); !st) return abandon(std::move(st));
    // The app's .env holds its secrets: owner-only whatever an older backup recorded.
    if (const fs::path env = fresh / ".env"; fs::is_regular_file(fs::symlink_status(env, ec))) {
        fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        if (ec) return abandon(core::fail(core::Error::io(ec)));
    }
    if (before_swap_in) {
        if (auto st = before_swap_in(fresh); !st) return abandon(std::move(st));
    }

    const bool had_old = something_at(app_dir);
    if (had_old) {
        if (auto st = rename_io(app_dir, aside); !st) return abandon(std::move(st));
    }
    if (auto st = rename_io(fresh, app_dir); !st) {
        if (had_old) rename_quietly(aside, app_dir);
        return abandon(std::move(st));
    }
    if (had_old) discard_later(paths, app, aside);
    return {};
}

namespace {

core::Status missing_folder(const fs::path& folder) {
    return core::fail(core::Error::io_message(
        fmt::format("{}: {}", core::os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
                    folder.string())));
}

// Puts kept in place's stead the way a restore does: place aside, kept in,
// place deleted later; a failure puts place back.
core::Status put_kept_in_place(const core::Paths& paths, std::string_view app, const fs::path& kept,
                               const fs::path& place) {
    const fs::path aside = restore_aside_dir(paths, app);
    if (something_at(aside)) {
        if (auto st = core::remove_tree(aside); !st) return st;
    }
    const bool had_place = something_at(place);
    if (had_place) {
        if (auto st = rename_io(place, aside); !st) return st;
    }
    if (auto st = rename_io(kept, place); !st) {
        if (had_place) rename_quietly(aside, place);
        return st;
    }
    if (had_place) discard_later(paths, app, aside);
    return {};
}

}  // namespace

core::Status restore_replaced_release(const core::Paths& paths, std::string_view app, std::string_view to,
                                      const std::optional<std::string>& current_before,
                                      const std::optional<std::string>& previous_before,
                                      const std::function<core::Status(const fs::path& folder)>& before_swap_in) {
    if (auto st = core::check_app_name(app); !st) return st;
    if (auto st = recover_interrupted_swap(paths, app); !st) return st;
    const fs::path app_dir = paths.app_dir(app);
    const fs::path folder = replaced_release_folder(paths, app, to, current_before);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return missing_folder(folder);

    if (app == kVersionsLayoutApp && current_before) {
        // Between two version folders: the old one never moved; the pointers go back to it.
        if (!core::is_valid_version_folder(*current_before))
            return core::fail(core::Error::step_failed("swap", fmt::format("versão com nome de pasta inválido: {}",
                                                                           *current_before)));
        const fs::path versions = paths.versions_dir(app);
        if (*current_before == to) {
            if (auto st = put_kept_in_place(paths, app, folder, versions / std::string(to)); !st) return st;
        }
        if (auto st = core::write_version_pointer(app_dir, "current", *current_before); !st) return st;
        const bool previous_kept = previous_before && *previous_before != *current_before &&
                                   core::is_valid_version_folder(*previous_before) &&
                                   fs::is_directory(versions / *previous_before, ec);
        if (previous_kept) {
            if (auto st = core::write_version_pointer(app_dir, "previous", *previous_before); !st) return st;
        } else {
            fs::remove(app_dir / "previous", ec);
        }
        if (const auto in_use = core::read_release_marker(versions / *current_before)) {
            if (auto st = core::write_release_marker(app_dir, *in_use); !st) return st;
        }
        if (to != *current_before && !(previous_kept && to == *previous_before) &&
            something_at(versions / std::string(to)))
            discard_later(paths, app, versions / std::string(to));
        return {};
    }

    // The app's own .env left the old folder with the swap; it goes back with it.
    const fs::path env = paths.env_file(app);
    if (app != kVersionsLayoutApp && fs::is_regular_file(fs::symlink_status(env, ec))) {
        auto bytes = core::read_small_file(env);
        if (!bytes) return core::fail(core::file_read_error(env, bytes.error()));
        if (auto st = core::write_file_atomic(folder / ".env", *bytes, /*owner_only=*/true); !st) return st;
    }
    if (before_swap_in) {
        if (auto st = before_swap_in(folder); !st) return st;
    }
    return put_kept_in_place(paths, app, folder, app_dir);
}

core::Status check_app_folders_free(const core::Paths& paths, std::string_view app) {
    if (auto st = core::check_app_name(app); !st) return st;
    std::vector<fs::path> folders{paths.app_dir(app)};
    if (app == kVersionsLayoutApp) folders.push_back(paths.previous_dir(app));
    for (const fs::path& folder : folders) {
        if (platform::process_using_folder(folder, platform::FolderUse::program_or_working_dir))
            return core::fail(core::Error::io_message(
                fmt::format("{}: {}", core::os_error_text(std::make_error_code(std::errc::text_file_busy)),
                            folder.string())));
    }
    return {};
}

core::Status effect_swap(InstallContext& ctx, std::string_view app, std::string_view to_version) {
    if (!ctx.extracted_dir)
        return core::fail(core::Error::step_failed("swap", "nada extraído: o passo extract não rodou"));
    if (auto st = core::check_app_name(app); !st) return st;
    if (auto st = check_app_folders_free(ctx.paths, app); !st) return st;
    if (auto st = recover_interrupted_swap(ctx.paths, app); !st) return st;

    const core::ReleaseMarker marker{std::string(app), std::string(to_version), ctx.release_id,
                                     ctx.installed_at.value_or(core::now_rfc3339())};
    if (app == kVersionsLayoutApp) return swap_versions(ctx, app, to_version, marker);
    return swap_flat(ctx, app, marker);
}

core::Status recover_interrupted_swap(const core::Paths& paths, std::string_view app) {
    if (auto st = core::check_app_name(app); !st) return st;
    const fs::path app_dir = paths.app_dir(app);
    const fs::path aside = swap_aside_dir(paths, app);
    const fs::path fresh = swap_fresh_dir(paths, app);
    const fs::path parked = preserved_env_file(paths, app);
    core::Status first;
    auto note = [&](core::Status st) {
        const bool ok = st.has_value();
        if (!ok && first) first = std::move(st);
        return ok;
    };
    std::error_code ec;

    if (something_at(aside)) {
        if (!something_at(app_dir)) {
            if (note(rename_io(aside, app_dir))) log_repair(paths, app, "versão anterior posta de volta");
        } else {
            // The new release made it in; the connector keeps its old flat folder
            // as <app>.previous, as a finished first move into versions does.
            const fs::path previous = paths.previous_dir(app);
            bool kept = false;
            if (app == kVersionsLayoutApp && !something_at(previous)) {
                fs::rename(aside, previous, ec);
                kept = !ec;
            }
            if (kept || note(core::remove_tree(aside))) log_repair(paths, app, "versão nova mantida");
        }
    }
    if (something_at(fresh)) {
        if (note(core::remove_tree(fresh))) log_repair(paths, app, "montagem incompleta descartada");
    }
    // The release an install replaced: its journal decides while it is there
    // (the install's outcome was never recorded); without one it is a leftover.
    const bool journal = something_at(install_journal_path(paths, app));
    if (const fs::path replaced = replaced_dir(paths, app); something_at(replaced)) {
        if (!something_at(app_dir)) {
            if (note(rename_io(replaced, app_dir))) log_repair(paths, app, "versão anterior posta de volta");
        } else if (!journal && note(core::remove_tree(replaced))) {
            log_repair(paths, app, "versão substituída removida");
        }
    }
    // A restore from a backup ZIP: the unpacked copy is only ever moved in
    // whole, so a copy still beside the app is incomplete or unused.
    const fs::path restore_aside = restore_aside_dir(paths, app);
    if (something_at(restore_aside)) {
        if (!something_at(app_dir)) {
            if (note(rename_io(restore_aside, app_dir)))
                log_repair(paths, app, "pasta de antes da restauração posta de volta");
        } else if (note(core::remove_tree(restore_aside))) {
            log_repair(paths, app, "restauração do ZIP mantida");
        }
    }
    if (const fs::path restore_fresh = restore_fresh_dir(paths, app); something_at(restore_fresh)) {
        if (note(core::remove_tree(restore_fresh))) log_repair(paths, app, "restauração incompleta descartada");
    }
    // Only ever parked during a swap: it is the app's own .env and wins. With
    // no app folder (removed since) there is nothing to put it back into.
    if (fs::is_regular_file(parked, ec) && fs::is_directory(app_dir, ec)) {
        const fs::path env = paths.env_file(app);
        if (something_at(env)) fs::remove(env, ec);
        if (note(rename_io(parked, env))) log_repair(paths, app, ".env posto de volta");
    }

    if (app == kVersionsLayoutApp && fs::is_directory(paths.versions_dir(app), ec)) {
        const fs::path versions = paths.versions_dir(app);
        std::vector<std::pair<fs::path, std::string_view>> asides;
        for (fs::directory_iterator it(versions, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            for (std::string_view suffix : {kAsideSuffix, kReplacedSuffix})
                if (name.size() > 1 + suffix.size() && name.front() == '.' && name.ends_with(suffix))
                    asides.emplace_back(it->path(), suffix);
        }
        for (const auto& [a, suffix] : asides) {
            const std::string name = a.filename().string();
            const std::string version = name.substr(1, name.size() - 1 - suffix.size());
            if (!core::is_valid_version_folder(version)) continue;
            const fs::path target = versions / version;
            if (something_at(target)) {
                // A version folder an install replaced waits for the install's journal.
                if (suffix == kReplacedSuffix && journal) continue;
                note(core::remove_tree(a));
            } else if (note(rename_io(a, target))) {
                log_repair(paths, app, fmt::format("pasta da versão {} posta de volta", version));
            }
        }
        // The app's marker follows the release that "current" names.
        if (const auto current = core::read_version_pointer(app_dir, "current")) {
            const auto in_use = core::read_release_marker(versions / *current);
            const auto recorded = core::read_release_marker(app_dir);
            if (in_use && in_use->version == *current && (!recorded || recorded->version != in_use->version)) {
                if (note(core::write_release_marker(app_dir, *in_use)))
                    log_repair(paths, app, fmt::format("marcador alinhado com a versão {}", *current));
            }
        }
    }
    remove_kill_leftovers(paths, app);
    return first;
}

std::set<std::string> apps_with_swap_state(const core::Paths& paths) {
    std::set<std::string> apps;
    std::error_code ec;
    // Every app: leftovers of a kill may sit in any app folder or backup folder.
    for (fs::directory_iterator it(paths.root / "backups", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (const std::string name = it->path().filename().string(); core::is_valid_app_name(name)) apps.insert(name);
    }
    ec.clear();
    for (fs::directory_iterator it(paths.root / "apps", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (core::is_valid_app_name(name)) apps.insert(name);
        for (std::string_view suffix : {kAsideSuffix, kFreshSuffix, kParkedEnvSuffix, kRestoreFreshSuffix,
                                        kRestoreAsideSuffix, kReplacedSuffix}) {
            if (!name.ends_with(suffix)) continue;
            const std::string app = name.substr(0, name.size() - suffix.size());
            if (core::is_valid_app_name(app)) apps.insert(app);
        }
    }
    if (fs::is_directory(paths.versions_dir(kVersionsLayoutApp), ec)) apps.insert(std::string(kVersionsLayoutApp));
    return apps;
}

core::Status recover_interrupted_swaps(const core::Paths& paths) {
    core::Status first;
    for (const std::string& app : apps_with_swap_state(paths)) {
        if (auto st = recover_interrupted_swap(paths, app); !st && first) first = std::move(st);
    }
    // Discards of apps that are gone since.
    (void)remove_stale_discards(paths, "");
    return first;
}

}  // namespace vexlo::install
