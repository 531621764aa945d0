#include "install/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <type_traits>

#include "core/fs_util.hpp"
#include "core/url.hpp"
#include "install/file_steps.hpp"
#include "install/install_journal.hpp"
#include "install/rollback.hpp"
#include "install/script_steps.hpp"
#include "install/service_steps.hpp"
#include "install/swap.hpp"
#include "supervise/app_status.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

namespace {

// The step runners: each runs its effect, then logs its line ("  <label> ok" or
// "  <label> FALHOU: <error>") to the launcher log under the context's paths,
// and returns the result.

core::Result<std::string> run_backup_step(const InstallContext& ctx, std::string_view app) {
    return step_log_result(ctx.paths, "backup", effect_backup(ctx, app));
}

core::Status run_stop_step(const InstallContext& ctx, std::string_view service) {
    core::Status result = effect_stop(ctx.paths, service, ctx.stop_timings);
    return step_log_result(ctx.paths, fmt::format("stop {}", service), std::move(result));
}

core::Result<std::filesystem::path> run_archive_step(const InstallContext& ctx, std::string_view app,
                                                     std::string_view from, AppFolderPack* ahead) {
    auto result = effect_archive(ctx, app, from, ahead);
    return step_log_result(ctx.paths, fmt::format("archive {}", from), std::move(result));
}

core::Result<std::filesystem::path> run_extract_step(InstallContext& ctx, std::string_view app, std::string_view to) {
    auto result = effect_extract(ctx, app, to);
    return step_log_result(ctx.paths, fmt::format("extract {}", to), std::move(result));
}

core::Status run_swap_step(InstallContext& ctx, std::string_view app, std::string_view to) {
    core::Status result = effect_swap(ctx, app, to);
    return step_log_result(ctx.paths, fmt::format("swap {}", to), std::move(result));
}

core::Status run_run_script_step(const InstallContext& ctx, const std::filesystem::path& script, uint64_t timeout_ms) {
    core::Status result = effect_run_script(ctx.paths, script, timeout_ms);
    return step_log_result(ctx.paths, fmt::format("run_script {}", script.string()), std::move(result));
}

core::Status run_healthcheck_step(const InstallContext& ctx, std::string_view app, std::string_view url,
                                  uint64_t timeout_ms) {
    core::Status result = effect_healthcheck(ctx, app, url, timeout_ms);
    return step_log_result(ctx.paths, fmt::format("healthcheck {}", url), std::move(result));
}

// The plan's first extract step, when its work may be done before the plan
// starts: every step before it is a backup, a stop or an archive (none of them
// reads the staging folder or the extract's fields of the context) and one of
// them stops an app. The download, the proof and the unpacking then happen
// while the release that runs now still serves, and the app is down only for
// the stop, the archive, the swap and the start.
std::optional<size_t> extract_ahead_index(const InstallPlan& plan) {
    bool stops_before = false;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const InstallStep& s = plan.steps[i];
        if (std::holds_alternative<step::Extract>(s)) {
            if (!stops_before) return std::nullopt;
            return i;
        }
        if (std::holds_alternative<step::Stop>(s)) stops_before = true;
        else if (!std::holds_alternative<step::Backup>(s) && !std::holds_alternative<step::Archive>(s))
            return std::nullopt;
    }
    return std::nullopt;
}

// The extract effect of one step, run before the plan starts on a copy of the
// context so that no earlier step sees its fields. Its result, success or
// failure, is what that step reports when the plan reaches it, with the same
// line and the same outcome as if the work had been done there. A release
// unpacked ahead that no step took up (the run ended before the extract step)
// is removed, so a plan that never got that far leaves downloads/ as it found it.
class ExtractAhead {
public:
    ExtractAhead(size_t step_index, const InstallPlan& plan, const InstallContext& ctx)
        : step_index_(step_index), done_(ctx), result_(effect_extract(done_, plan.app, plan.toVersion)) {}
    ~ExtractAhead() {
        if (taken_ || !result_) return;
        if (done_.archive_file) {
            std::error_code ec;
            fs::remove(*done_.archive_file, ec);
        }
        if (done_.extracted_dir) (void)core::remove_tree(*done_.extracted_dir);
    }
    ExtractAhead(const ExtractAhead&) = delete;
    ExtractAhead& operator=(const ExtractAhead&) = delete;

    bool covers(size_t step_index) const { return !taken_ && step_index == step_index_; }

    // The step's result; on success the context names the folder and the archive,
    // as the effect would have set them.
    core::Result<fs::path> take(InstallContext& ctx) {
        taken_ = true;
        if (result_) {
            ctx.archive_file = done_.archive_file;
            ctx.extracted_dir = done_.extracted_dir;
        }
        return result_;
    }

private:
    size_t step_index_;
    InstallContext done_;
    core::Result<fs::path> result_;
    bool taken_ = false;
};

// Whether the app folder is worth packing before the plan starts: the plan
// stops the app before its first archive step (and swaps nothing before it),
// so that step would otherwise compress the whole folder while the app is down.
bool pack_ahead_wanted(const InstallPlan& plan) {
    for (const InstallStep& s : plan.steps) {
        if (std::holds_alternative<step::Archive>(s) || std::holds_alternative<step::Swap>(s)) return false;
        if (const auto* stop = std::get_if<step::Stop>(&s); stop && stop->service == plan.app) {
            return std::ranges::any_of(plan.steps,
                                       [](const InstallStep& t) { return std::holds_alternative<step::Archive>(t); });
        }
    }
    return false;
}

// The app folder packed on a thread of its own while the release is fetched
// ahead and the app still runs. Its result is waited for before the app is
// stopped; a pack that failed is no pack, and the archive step packs the
// folder whole as it always did. Whatever no backup took up is removed.
class PackAhead {
public:
    explicit PackAhead(const core::Paths& paths, std::string app)
        : thread_([this, paths, app = std::move(app)] {
              try {
                  if (auto pack = pack_app_folder_ahead(paths, app)) pack_ = std::move(*pack);
              } catch (const std::exception&) {
                  pack_.reset();
              }
          }) {}
    ~PackAhead() { join(); }
    PackAhead(const PackAhead&) = delete;
    PackAhead& operator=(const PackAhead&) = delete;

    AppFolderPack* wait() {
        join();
        return pack_.get();
    }
    // Once a backup took it up (or packed the folder whole), the pack goes.
    void done() {
        join();
        pack_.reset();
    }

private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::shared_ptr<AppFolderPack> pack_;  // before the thread, which writes it
    std::thread thread_;
};

// The extract step: its effect, or the result of the work done ahead for it,
// logged under the step's own label either way.
core::Result<fs::path> run_or_take_extract_step(InstallContext& ctx, const InstallPlan& plan, size_t index,
                                                ExtractAhead* ahead) {
    if (ahead && ahead->covers(index))
        return step_log_result(ctx.paths, fmt::format("extract {}", plan.toVersion), ahead->take(ctx));
    return run_extract_step(ctx, plan.app, plan.toVersion);
}

// Runs one step and notes in run what it did; the error of a failed step.
core::Status run_step(const InstallStep& step, size_t index, const InstallPlan& plan, InstallContext& ctx,
                      InstallRun& run, bool& cancel_window_open, ExtractAhead* ahead, PackAhead* packing) {
    const std::string& app = plan.app;
    return std::visit(
        [&](const auto& s) -> core::Status {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, step::Backup>) {
                auto id = run_backup_step(ctx, app);
                if (!id) return core::fail(id.error());
                run.backup_id = std::move(*id);
            } else if constexpr (std::is_same_v<S, step::Stop>) {
                // The folder's early pack is finished while the app still runs.
                if (packing && s.service == app) (void)packing->wait();
                // A plan stops the app before its folder is swapped, also on a
                // fresh install or when the user had stopped it: only a service
                // that ran is started again by a rollback.
                const bool was_running = supervise::app_process_status(ctx.paths, s.service).has_value();
                if (auto r = run_stop_step(ctx, s.service); !r) return r;
                if (was_running) run.stopped_service = s.service;
            } else if constexpr (std::is_same_v<S, step::Archive>) {
                auto zip = run_archive_step(ctx, app, from_label(plan), packing ? packing->wait() : nullptr);
                if (packing) packing->done();
                if (!zip) return core::fail(zip.error());
                run.archive_zip = std::move(*zip);
            } else if constexpr (std::is_same_v<S, step::Extract>) {
                auto dir = run_or_take_extract_step(ctx, plan, index, ahead);
                if (!dir) return core::fail(dir.error());
                run.extracted_dir = std::move(*dir);
            } else if constexpr (std::is_same_v<S, step::Swap>) {
                // Refused before it touches anything: the old release keeps
                // running from its folder, which a restore must not replace.
                if (auto free = check_app_folders_free(ctx.paths, app); !free)
                    return step_log_result(ctx.paths, fmt::format("swap {}", plan.toVersion), std::move(free));
                // No swap without a way back: from here until the outcome, a
                // launcher that ends is undone at its next start.
                if (auto journal = open_install_journal(ctx, plan, run); !journal)
                    return step_log_result(ctx.paths, fmt::format("swap {}", plan.toVersion), std::move(journal));
                // A swap that fails half-way has already touched the app folder.
                run.swapped = true;
                core::Status r = run_swap_step(ctx, app, plan.toVersion);
                cancel_window_open = false;
                return r;
            } else if constexpr (std::is_same_v<S, step::Migrate>) {
                run.database_touched = true;
                note_database_touched(ctx.paths, run);
                return step_log_result(ctx.paths, "migrate", effect_migrate(ctx, app, s.timeout_ms));
            } else if constexpr (std::is_same_v<S, step::RunScript>) {
                if (!run.extracted_dir)
                    return core::fail(
                        core::Error::step_failed("run_script", "nenhum artefato extraído: o passo extract não rodou"));
                auto script = resolve_step_script(*run.extracted_dir, s.path);
                if (!script) return core::fail(script.error());
                run.database_touched = true;
                note_database_touched(ctx.paths, run);
                return run_run_script_step(ctx, *script, s.timeout_ms);
            } else if constexpr (std::is_same_v<S, step::Start>) {
                // Noted also when the start fails: a process it left behind is the rollback's to end.
                platform::ProcessFamily started;
                core::Status r = run_start_step(ctx.paths, s.service, ctx.service_timings.start_watch, &started);
                if (started.leader.pid != 0) run.started.emplace_back(s.service, std::move(started));
                return r;
            } else if constexpr (std::is_same_v<S, step::Healthcheck>) {
                if (!core::is_loopback_http_url(s.url)) return core::fail(core::Error::healthcheck_not_loopback(s.url));
                return run_healthcheck_step(ctx, app, s.url, s.timeout_ms);
            }
            return {};
        },
        step);
}

}  // namespace

InstallOutcome run_install_steps(const InstallPlan& plan, InstallContext& ctx) {
    if (!core::is_valid_app_name(plan.app)) {
        InstallOutcome refused;
        refused.status = InstallStatus::Failed;
        refused.error = core::Error::invalid_app_name(plan.app).text();
        return refused;
    }
    InstallRun run;
    run.from_version = plan.fromVersion;
    run.to_version = plan.toVersion;
    bool cancel_window_open = true;
    std::optional<PackAhead> packing;
    if (pack_ahead_wanted(plan) && !is_cancelled(ctx.cancel)) packing.emplace(ctx.paths, plan.app);
    PackAhead* const packed_ahead = packing ? &*packing : nullptr;
    // A cancel that comes while the release is fetched ahead is honoured at the
    // top of the first step, before anything was stopped.
    std::optional<ExtractAhead> ahead;
    if (auto index = extract_ahead_index(plan); index && !is_cancelled(ctx.cancel)) ahead.emplace(*index, plan, ctx);
    ExtractAhead* const extracted_ahead = ahead ? &*ahead : nullptr;
    // The outcome is decided: the journal and what the swap kept for it go.
    auto decided = [&](InstallOutcome outcome) {
        close_install_journal(ctx.paths, run);
        return outcome;
    };
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const InstallStep& step = plan.steps[i];
        if (cancel_window_open && is_cancelled(ctx.cancel))
            return decided(rollback_install(plan.app, ctx.paths, run, step_kind_name(step), core::Error::cancelled(),
                                            ctx.service_timings.start_watch, ctx.stop_timings));
        if (auto r = run_step(step, i, plan, ctx, run, cancel_window_open, extracted_ahead, packed_ahead); !r)
            return decided(rollback_install(plan.app, ctx.paths, run, step_kind_name(step), r.error(),
                                            ctx.service_timings.start_watch, ctx.stop_timings));
    }
    InstallOutcome done;
    done.status = InstallStatus::Succeeded;
    done.backupId = run.backup_id;
    return decided(std::move(done));
}

}  // namespace vexlo::install
