// The plan steps that talk to an app as a running service: ask it for a
// database backup, stop it, start it, and wait until it answers its health
// check. Processes, their records and ports belong to app supervision; these
// steps only turn its answers into install errors. Every HTTP call here goes to
// the local machine, never through a proxy, and only over plain http.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "install/install_context.hpp"
#include "supervise/start.hpp"

namespace vexlo::install {

// The port the app's recorded, live process listens on;
// StepFailed {porta_local, "{} não está escutando em porta nenhuma"} otherwise.
[[nodiscard]] core::Result<uint16_t> app_port(const InstallContext& ctx, std::string_view app);

// POST /backups/run to the app on loopback; the backupId string of its answer.
[[nodiscard]] core::Result<std::string> effect_backup(const InstallContext& ctx, std::string_view app);

// Stops the service and waits; a service that does not run counts as stopped.
[[nodiscard]] core::Status effect_stop(const core::Paths& paths, std::string_view service,
                                       const supervise::StopTimings& timings = {});

// Starts the service's process unless it runs already, and watches a fresh
// one until it listens on a port or has run for the settle time: a process
// that ends first fails the step with its exit code and the end of its log.
// The processes of a fresh start go into *started (when given) as soon as they
// exist, whatever the step's result: what a plan started, a rollback stops.
[[nodiscard]] core::Status effect_start(const core::Paths& paths, std::string_view service,
                                        const supervise::StartWatch& watch = {},
                                        platform::ProcessFamily* started = nullptr);

// Polls until the app answers 2xx (the connector: its own /health says "ok"),
// at least once, at most until timeout_ms has passed. The failure names the
// last answer that came ("{} respondeu {} em {} ms", with its status), and says
// "{} não respondeu em {} ms" only when none came.
[[nodiscard]] core::Status effect_healthcheck(const InstallContext& ctx, std::string_view app, std::string_view url,
                                              uint64_t timeout_ms);

// The url polled in one attempt: with a known port and a "://" in it, the
// authority is rebuilt with the live port (host and the rest kept); else as given.
std::string healthcheck_target(std::string_view url, std::optional<uint16_t> port);

}  // namespace vexlo::install
