#include "install/connect_update_gate.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "core/settings.hpp"
#include "supervise/connect_client.hpp"

namespace vexlo {

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<ParsedVersion> parse_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    ParsedVersion out;
    std::string_view core = text;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        out.pre = std::string(text.substr(dash + 1));
    }
    std::uint64_t* fields[] = {&out.major, &out.minor, &out.patch};
    std::size_t part = 0;
    std::size_t pos = 0;
    for (;;) {
        const auto dot = core.find('.', pos);
        const std::string_view piece = core.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (part == 3) return std::nullopt;
        const auto n = parse_u64(piece);
        if (!n) return std::nullopt;
        *fields[part++] = *n;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (part != 3) return std::nullopt;
    return out;
}

bool version_newer(const ParsedVersion& candidate, const ParsedVersion& base) {
    if (candidate.major != base.major) return candidate.major > base.major;
    if (candidate.minor != base.minor) return candidate.minor > base.minor;
    if (candidate.patch != base.patch) return candidate.patch > base.patch;
    if (!candidate.pre && !base.pre) return false;
    if (!candidate.pre) return true;  // a release above its prereleases
    if (!base.pre) return false;
    return *candidate.pre > *base.pre;  // byte order; a prefix sorts first
}

int gate_reason(bool auto_update_on, bool connect_wanted, const std::optional<std::string>& installed,
                const std::optional<std::string>& latest, const std::vector<HealthReading>& readings) {
    if (!auto_update_on) return 0;
    if (!connect_wanted) return 1;
    if (!installed) return 2;
    if (!latest) return 3;
    const auto published = parse_version(*latest);
    if (!published) return 3;
    // An installed version that does not read counts as outdated.
    if (const auto current = parse_version(*installed); current && !version_newer(*published, *current)) return 3;
    bool busy = false;
    for (const auto r : readings) {
        if (r == HealthReading::NoAnswer) return 6;
        if (r == HealthReading::Busy) busy = true;
    }
    if (busy) return 5;
    return readings.size() < 2 ? kGateConfirm : kGateApply;
}

ConnectUpdateDecision connect_update_decision(const Paths& paths, const std::optional<std::string>& installed,
                                           const std::optional<std::string>& latest, GateHealthProbe probe,
                                           GateSleeper sleep) {
    if (!probe) probe = [] { return connect_health_probe(); };
    if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

    // Read without the settings lock: a stale answer only postpones the update.
    const Settings settings = settings_load(paths);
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
        readings.push_back(!health ? HealthReading::NoAnswer : health->busy ? HealthReading::Busy : HealthReading::Free);
    }

    const std::string_view motivo = kGateReasons[reason];
    (void)launcher_log(paths, fmt::format("auto-update vexlo-connect: instalada {} / publicada {} — {}",
                                          installed.value_or("nenhuma"), latest.value_or("nenhuma"), motivo));
    return ConnectUpdateDecision{reason == kGateApply, std::string(motivo)};
}

}  // namespace vexlo
