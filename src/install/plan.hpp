// The records that carry one install or update of an app from the user
// interface into the backend (InstallRequest with its InstallPlan) and its
// result back (InstallOutcome). They are plain values, moved from the command
// to the install's worker thread; nothing here is shared or stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vexlo::install {

// The nine kinds of install step, in their fixed order.
namespace step {
struct Backup {};
struct Stop {
    std::string service;
};
struct Archive {};
struct Extract {};
struct Swap {};
struct Migrate {
    uint64_t timeout_ms = 600000;
};
struct RunScript {
    std::string path;
    uint64_t timeout_ms = 300000;
};
struct Start {
    std::string service;
};
struct Healthcheck {
    std::string url;
    uint64_t timeout_ms = 60000;
};
}  // namespace step

using InstallStep = std::variant<step::Backup, step::Stop, step::Archive, step::Extract, step::Swap, step::Migrate,
                                 step::RunScript, step::Start, step::Healthcheck>;

struct InstallPlan {
    std::string app;
    std::optional<std::string> fromVersion;
    std::string toVersion;
    std::vector<InstallStep> steps;
};

struct InstallRequest {
    std::optional<std::string> releaseId;
    std::string url;
    std::string sha256;
    std::optional<std::string> signature;
    InstallPlan plan;
};

enum class InstallStatus { Succeeded, RolledBack, Failed, Cancelled };

struct InstallOutcome {
    InstallStatus status = InstallStatus::Succeeded;
    std::optional<std::string> failedStep;
    std::optional<std::string> error;
    std::optional<std::string> backupId;
    std::vector<std::string> recovery;
};

// The kind text ("backup", "stop", ... "healthcheck") that step lines and failedStep use.
std::string_view step_kind_name(const InstallStep& s);
// "Succeeded", "RolledBack", "Failed" or "Cancelled", for the closing log line.
std::string_view status_log_name(InstallStatus s);
// "succeeded", "rolled_back", "failed" or "cancelled", as the user interface reads it.
std::string_view status_json_text(InstallStatus s);

// Reads the command argument `request` (the plan's keys flattened into it); the
// error is kind failed with the reader's text, without line and column.
[[nodiscard]] core::Result<InstallRequest> install_request_from_json(const core::Json& value);

// Reads one step from a parsed value (used by the request reader).
InstallStep read_install_step(const core::JsonDoc& doc, const core::Json& value);

// The outcome as one compact JSON object; never fails.
std::string install_outcome_to_json(const InstallOutcome& outcome);

}  // namespace vexlo::install
