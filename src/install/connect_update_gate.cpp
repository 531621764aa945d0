#include "install/connect_update_gate.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "core/settings.hpp"
#include "core/version.hpp"
#include "supervise/connect_client.hpp"

namespace vexlo::install {

int gate_reason(bool auto_update_on, bool connect_wanted, const std::optional<std::string>& installed,
                const std::optional<std::string>& latest, const std::vector<HealthReading>& readings) {
    if (!auto_update_on) return 0;
    if (!connect_wanted) return 1;
    if (!installed) return 2;
    if (!latest) return 3;
    const auto published = core::parse_version(*latest);
    if (!published) return 3;
    // An installed version that does not read counts as outdated.
    if (const auto current = core::parse_version(*installed); current && !core::version_newer(*published, *current))
        return 3;
    bool busy = false;
    for (const auto r : readings) {
        if (r == HealthReading::NoAnswer) return 6;
        if (r == HealthReading::Busy) busy = true;
    }
    if (busy) return 5;
    return readings.size() < 2 ? kGateConfirm : kGateApply;
}

core::ConnectUpdateDecision connect_update_decision(const core::Paths& paths,
                                                    const std::optional<std::string>& installed,
                                                    const std::optional<std::string>& latest, GateHealthProbe probe,
                                                    GateSleeper sleep) {
    if (!probe) probe = [&paths] { return supervise::connect_health_probe(paths); };
    if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

    // Read without the settings lock: a stale answer only postpones the update.
    const core::Settings settings = core::settings_load(paths);
    const bool auto_on = !settings.disableConnectAutoUpdate;
    bool wanted = false;
    for (const auto& id : settings.shouldBeRunning) wanted = wanted || id == "vexlo-connect";

    std::vector<HealthReading> readings;
    int reason = 0;
    for (;;) {
        reason = gate_reason(auto_on, wanted, installed, latest, readings);
        if (reason != kGateConfirm) break;
        if (!readings.empty()) sleep(kGateReadingPause);
        const auto health = probe();
        readings.push_back(!health        ? HealthReading::NoAnswer
                           : health->busy ? HealthReading::Busy
                                          : HealthReading::Free);
    }

    const std::string_view motivo = kGateReasons[reason];
    (void)core::launcher_log(paths, fmt::format("auto-update vexlo-connect: instalada {} / publicada {} — {}",
                                                installed.value_or("nenhuma"), latest.value_or("nenhuma"), motivo));
    return core::ConnectUpdateDecision{reason == kGateApply, std::string(motivo)};
}

}  // namespace vexlo::install
