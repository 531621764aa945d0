#include "install/runtimes.hpp"

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "install/archive.hpp"
#include "install/install_lock.hpp"
#include "platform/env.hpp"
#include "platform/proc.hpp"
#include "supervise/local_postgres.hpp"
#include "supervise/maintenance.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

namespace {

core::StopLocalDatabase or_default(core::StopLocalDatabase stop) {
    if (stop) return stop;
    return [](const core::Paths& p) { return supervise::stop_local_database(p); };
}

void remove_quietly(const fs::path& p) { (void)core::remove_tree(p); }

bool something_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

core::Result<RuntimeRequest> runtime_request_from_json(const core::Json& value) {
    return core::read_record_value(value, [](const core::JsonDoc& doc, const core::Json& root) {
        core::ObjectReader r(doc, root, "RuntimeRequest");
        RuntimeRequest req;
        req.version = r.req_string("version");
        req.releaseId = r.opt_string("releaseId");
        req.url = r.req_string("url");
        req.sha256 = r.req_string("sha256");
        req.signature = r.opt_string("signature");
        return req;
    });
}

core::Status install_runtime_dir(const core::Paths& paths, const core::RuntimeSpec& runtime, const fs::path& staged,
                                 std::string_view version, const std::optional<std::string>& release_id,
                                 core::StopLocalDatabase stop) {
    if (auto st = core::check_runtime_binaries(staged, runtime.binaries); !st) return st;
    if (auto st = core::run_stop_hook(runtime, paths, or_default(std::move(stop))); !st) return st;

    const fs::path target = core::runtime_dir(paths, runtime);
    // A program still running from the folder would keep a deleted file while
    // the marker names the new version: the folder is busy, as a program file
    // being executed is for writing.
    if (platform::process_using_folder(target, platform::FolderUse::program))
        return core::fail(core::Error::io(std::make_error_code(std::errc::text_file_busy)));

    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return core::fail(core::Error::io(ec));

    // The previous runtime goes aside first and is deleted only once the new
    // one is in place with its marker; any failure before that puts it back.
    const fs::path aside = target.parent_path() / fmt::format(".{}.previous", runtime.dir);
    if (something_at(aside)) {
        // Left by an interrupted swap: it is the runtime itself when nothing is in place.
        if (something_at(target)) {
            if (auto st = core::remove_tree(aside); !st) return st;
        } else {
            fs::rename(aside, target, ec);
            if (ec) return core::fail(core::Error::io(ec));
        }
    }
    const bool had_previous = something_at(target);
    if (had_previous) {
        fs::rename(target, aside, ec);
        if (ec) return core::fail(core::Error::io(ec));
    }
    auto put_back = [&] {
        if (!had_previous) return;
        std::error_code back;
        fs::rename(aside, target, back);
    };

    fs::rename(staged, target, ec);
    if (ec) {
        put_back();
        return core::fail(core::Error::io(ec));
    }

    const core::RuntimeMarker marker{std::string(version), std::string(platform::runtime_target), release_id,
                                     core::now_rfc3339()};
    if (auto st = core::write_runtime_marker(target, marker); !st) {
        // Hand the new folder back to staging (the caller deletes it) and restore the old one.
        std::error_code undo;
        fs::rename(target, staged, undo);
        if (undo) remove_quietly(target);
        put_back();
        return st;
    }
    if (had_previous) remove_quietly(aside);
    return {};
}

core::Status install_runtime_archive(const core::Paths& paths, const core::RuntimeSpec& runtime,
                                     const ArtifactSource& source, std::string_view version,
                                     const std::optional<std::string>& release_id, const DownloadHooks& hooks,
                                     core::StopLocalDatabase stop) {
    // The version names a folder under downloads/: it must be a plain folder name.
    if (!core::is_valid_version_folder(version))
        return core::fail(core::Error::step_failed("install_runtime", fmt::format("versão inválida: {}", version)));

    const fs::path staging = paths.download_dir(runtime.platform, version);
    fs::path archive = staging;
    archive += ".tar.gz";

    if (auto got = download_verified(source, archive, hooks); !got) return core::fail(got.error());
    if (auto st = extract_tar_gz(archive, staging); !st) {
        // A file finished before a damaged stream was noticed looks whole and is not.
        remove_quietly(staging);
        return st;
    }

    core::Status result = install_runtime_dir(paths, runtime, staging, version, release_id, std::move(stop));
    remove_quietly(archive);
    if (!result) remove_quietly(staging);
    return result;
}

core::Status uninstall_runtime(const core::Paths& paths, const core::RuntimeSpec& runtime,
                               core::StopLocalDatabase stop) {
    if (auto st = core::run_stop_hook(runtime, paths, or_default(std::move(stop))); !st) return st;
    return core::remove_tree(core::runtime_dir(paths, runtime));
}

core::Status install_runtime(const core::AppHandle& app, const std::string& platform, const RuntimeRequest& request,
                             core::StopLocalDatabase stop) {
    const core::RuntimeSpec* runtime = core::find_runtime(platform);
    if (!runtime) return core::fail_with(fmt::format("{} não é um runtime conhecido", platform));

    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());

    (void)core::launcher_log(*paths, fmt::format("install_runtime {} {}", platform, request.version));

    // Two installs of one runtime would share the staging names and swap the
    // same folder: the second is refused while the first runs.
    auto guard = supervise::maintenance_enter_exclusive(*app.state<supervise::Maintenance>(), platform);
    if (!guard) {
        (void)core::launcher_log(*paths, fmt::format("  {} FALHOU: {}", platform, guard.error().text()));
        return std::unexpected(guard.error());
    }
    // Registered only once this install is the one running: a refused second
    // install must neither replace nor, when it ends, remove the running one's flag.
    CancelFlag cancel = register_cancel_flag(*app.state<CancelFlags>(), platform);
    CancelRegistration registration(app, platform);

    if (auto st = paths->ensure_base_dirs(); !st) {
        const std::string text = core::system_text(st.error());
        (void)core::launcher_log(*paths, fmt::format("  suite.ensure FALHOU: {}", text));
        return core::fail_with(text);
    }
    // Its staging in downloads/ is its own while it runs, whichever process runs a recovery.
    auto owner = claim_install(*paths, platform);
    if (!owner) {
        (void)core::launcher_log(*paths, fmt::format("  {} FALHOU: {}", platform, owner.error().text()));
        return std::unexpected(owner.error());
    }

    DownloadHooks hooks{make_progress_sink(app, platform), std::move(cancel)};
    hooks.timings = app.setting<DownloadTimings>();
    hooks.release_key = app.setting<ReleaseKey>();
    const ArtifactSource source{request.url, request.sha256, request.signature};
    if (auto st = install_runtime_archive(*paths, *runtime, source, request.version, request.releaseId, hooks,
                                          std::move(stop));
        !st) {
        (void)core::launcher_log(*paths, fmt::format("  {} FALHOU: {}", platform, st.error().text()));
        return std::unexpected(st.error());
    }
    (void)core::launcher_log(*paths, fmt::format("  {} instalado", platform));
    return {};
}

}  // namespace vexlo::install
