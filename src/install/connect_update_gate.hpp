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

// The reason texts by index; only 7 applies the update, 4 asks for another reading.
inline constexpr std::string_view kGateReasons[] = {
    "atualização automática desligada nas configurações",
    "connect não está marcado para ficar de pé",
    "connect não está instalado",
    "sem versão nova",
    "livre na primeira leitura, confirmando",
    "connect ocupado (imprimindo ou em cobrança), adiando",
    "connect não respondeu ao /health, adiando",
    "versão nova e connect livre em duas leituras, atualizando",
};
inline constexpr int kGateApply = 7;
inline constexpr int kGateConfirm = 4;

int gate_reason(bool auto_update_on, bool connect_wanted, const std::optional<std::string>& installed,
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
