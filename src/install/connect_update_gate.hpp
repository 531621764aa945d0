// Whether the connector may replace itself now. The connector drives printers
// and payment terminals, so an update waits until it has a newer release, is
// wanted, and twice in a row reports itself up and idle. Nothing is kept
// between calls: each one reads settings.json afresh and takes its own readings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "core/records.hpp"
#include "core/ui_records.hpp"

namespace vexlo::install {

enum class HealthReading { Free, Busy, NoAnswer };

// Why the gate answers as it does, in the order it checks; only Apply applies
// the update, Confirming asks for another reading.
enum class GateReason {
    AutoUpdateOff,
    ConnectNotWanted,
    ConnectNotInstalled,
    NoNewVersion,
    Confirming,
    ConnectBusy,
    NoHealthAnswer,
    Apply,
};

// The reason's text, as logged and shown.
std::string_view gate_reason_text(GateReason reason);

GateReason gate_reason(bool auto_update_on, bool connect_wanted, const std::optional<std::string>& installed,
                       const std::optional<std::string>& latest, const std::vector<HealthReading>& readings);

using GateHealthProbe = std::function<std::optional<core::Health>()>;
using GateSleeper = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kGateReadingPause{5000};

// Never fails. The probe defaults to the connector's /health route and the
// sleeper to a plain pause; tests pass their own.
core::ConnectUpdateDecision connect_update_decision(const core::Paths& paths,
                                                    const std::optional<std::string>& installed,
                                                    const std::optional<std::string>& latest,
                                                    GateHealthProbe probe = {}, GateSleeper sleep = {});

}  // namespace vexlo::install
