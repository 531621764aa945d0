/*
 * Turns settings, versions and up to two health readings into a yes or no for the connector's
 * update. gate_reason does no I/O and names the first obstacle it meets; connect_update_decision
 * calls it in a loop and adds one reading each time it answers Confirming. The reason that ends
 * the loop is logged and returned as text with the decision.
 */
#include "install/connect_update_gate.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "core/settings.hpp"
#include "core/version.hpp"
#include "supervise/connect_client.hpp"

namespace vexlo::install {

std::string_view gate_reason_text(GateReason reason) {
    switch (reason) {
        case GateReason::AutoUpdateOff: return "atualização automática desligada nas configurações";
        case GateReason::ConnectNotWanted: return "connect não está marcado para ficar de pé";
        case GateReason::ConnectNotInstalled: return "connect não está instalado";
        case GateReason::NoNewVersion: return "sem versão nova";
        case GateReason::Confirming: return "livre na primeira leitura, confirmando";
        case GateReason::ConnectBusy: return "connect ocupado (imprimindo ou em cobrança), adiando";
        case GateReason::NoHealthAnswer: return "connect não respondeu ao /health, adiando";
        case GateReason::Apply: return "versão nova e connect livre em duas leituras, atualizando";
    }
    return {};
}

GateReason gate_reason(bool auto_update_on, bool connect_wanted, const std::optional<std::string>& installed,
                       const std::optional<std::string>& latest, const std::vector<HealthReading>& readings) {
    if (!auto_update_on) return GateReason::AutoUpdateOff;
    if (!connect_wanted) return GateReason::ConnectNotWanted;
    if (!installed) return GateReason::ConnectNotInstalled;
    if (!latest) return GateReason::NoNewVersion;
    const auto published = core::parse_version(*latest);
    // A published version that does not parse counts as none, so it can never start an update.
    if (!published) return GateReason::NoNewVersion;
    // An installed version that does not read counts as outdated.
    if (const auto current = core::parse_version(*installed); current && !core::version_newer(*published, *current))
        return GateReason::NoNewVersion;
    // A missing answer outweighs Busy wherever it stands in the list, so Busy is only remembered
    // until the loop ends: {Busy, NoAnswer} gives NoHealthAnswer.
    bool busy = false;
    for (const auto r : readings) {
        if (r == HealthReading::NoAnswer) return GateReason::NoHealthAnswer;
        if (r == HealthReading::Busy) busy = true;
    }
    if (busy) return GateReason::ConnectBusy;
    // Only Free readings get here: none or one gives Confirming, two give Apply.
    return readings.size() < 2 ? GateReason::Confirming : GateReason::Apply;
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
    GateReason reason = GateReason::AutoUpdateOff;
    // The first pass has no readings, so settings or versions that rule the update out end the
    // loop before any probe. Free twice takes three passes: Confirming with 0 readings, Confirming
    // with 1, Apply with 2. A busy or missing answer ends it on the next pass, so at most two
    // probes run.
    for (;;) {
        reason = gate_reason(auto_on, wanted, installed, latest, readings);
        if (reason != GateReason::Confirming) break;
        // The pause falls only between the two readings; with the default sleeper it blocks the
        // calling thread for 5000 ms.
        if (!readings.empty()) sleep(kGateReadingPause);
        const auto health = probe();
        readings.push_back(!health        ? HealthReading::NoAnswer
                           : health->busy ? HealthReading::Busy
                                          : HealthReading::Free);
    }

    const std::string_view motivo = gate_reason_text(reason);
    (void)core::launcher_log(paths, fmt::format("auto-update vexlo-connect: instalada {} / publicada {} — {}",
                                                installed.value_or("nenhuma"), latest.value_or("nenhuma"), motivo));
    return core::ConnectUpdateDecision{reason == GateReason::Apply, std::string(motivo)};
}

}  // namespace vexlo::install
