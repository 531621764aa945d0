#include "core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "core/file_edit_lock.hpp"
#include "core/fs_util.hpp"
#include "core/hex.hpp"
#include "core/launcher_log.hpp"
#include "core/sha256.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/system_info.hpp"

namespace vexlo::core {

namespace {

Settings read_settings(const JsonDoc& doc, const Json& v) {
    ObjectReader r(doc, v, "Settings");
    Settings s;
    s.customerCompanyBranchId = r.opt_string("customerCompanyBranchId");
    s.machineId = r.opt_string("machineId");
    s.shouldBeRunning = r.string_list_or("shouldBeRunning");
    s.lastDownloadDir = r.opt_string("lastDownloadDir");
    s.disableConnectAutoUpdate = r.bool_or("disableConnectAutoUpdate", false);
    return s;
}

// Keeps the bytes that did not read beside the settings file. A copy, not a
// rename: a plain reader holds no lock, and renaming could move aside a good
// file that a concurrent save has just put in place. An identical copy already
// kept is left alone, so a damaged file is reported once, not on every read.
void keep_unreadable(const Paths& paths, const std::string& bytes, const std::string& why) {
    fs::path bad = paths.root / "settings.json.bad";
    if (auto old = read_small_file(bad); old && *old == bytes) return;
    fs::path tmp = paths.root / "settings.json.bad.tmp";
    if (auto st = write_file_atomic(bad, bytes, tmp); !st) {
        (void)launcher_log(paths,
                           fmt::format("settings.json ilegível ({}); usando os padrões; cópia NÃO foi guardada: {}",
                                       why, st.error().text()));
        return;
    }
    (void)launcher_log(
        paths, fmt::format("settings.json ilegível ({}); usando os padrões; cópia guardada em settings.json.bad", why));
}

// Logs a fault reading the file unless it is the one last logged for that
// file: the watchdog loads the settings every few seconds, and a file that
// stays unreadable would otherwise fill the log with one line per load.
void log_read_fault(const Paths& paths, const std::optional<std::string>& fault) {
    static std::mutex mu;
    static std::map<std::string, std::string> last_logged;
    {
        std::lock_guard lk(mu);
        const std::string key = paths.settings_file().native();
        if (!fault) {
            last_logged.erase(key);
            return;
        }
        auto [it, fresh] = last_logged.try_emplace(key, *fault);
        if (!fresh) {
            if (it->second == *fault) return;
            it->second = *fault;
        }
    }
    (void)launcher_log(paths, fmt::format("settings.json não pôde ser lido; usando os padrões: {}", *fault));
}

// The held stops of each settings file (keyed by its path), for this process.
struct HeldStops {
    std::mutex mu;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> by_file;
};

HeldStops& held_stops() {
    static HeldStops held;
    return held;
}

void leave_out_held(const Paths& paths, Settings& settings) {
    HeldStops& held = held_stops();
    std::lock_guard lk(held.mu);
    auto it = held.by_file.find(paths.settings_file().native());
    if (it == held.by_file.end()) return;
    std::erase_if(settings.shouldBeRunning, [&](const std::string& id) { return it->second.contains(id); });
}

// After a successful save: a hold whose id the file no longer lists is now on disk.
void release_saved_holds(const Paths& paths, const Settings& saved) {
    HeldStops& held = held_stops();
    std::lock_guard lk(held.mu);
    auto it = held.by_file.find(paths.settings_file().native());
    if (it == held.by_file.end()) return;
    const auto& list = saved.shouldBeRunning;
    std::erase_if(it->second,
                  [&](const std::string& id) { return std::find(list.begin(), list.end(), id) == list.end(); });
    if (it->second.empty()) held.by_file.erase(it);
}

}  // namespace

void hold_unwanted(const Paths& paths, std::string_view id) {
    HeldStops& held = held_stops();
    std::lock_guard lk(held.mu);
    held.by_file[paths.settings_file().native()].emplace(id);
}

void drop_unwanted_hold(const Paths& paths, std::string_view id) {
    HeldStops& held = held_stops();
    std::lock_guard lk(held.mu);
    auto it = held.by_file.find(paths.settings_file().native());
    if (it == held.by_file.end()) return;
    if (auto entry = it->second.find(id); entry != it->second.end()) it->second.erase(entry);
    if (it->second.empty()) held.by_file.erase(it);
}

Result<Settings> settings_from_json(std::string_view text) { return read_record(text, read_settings); }

std::string settings_to_json(const Settings& s) {
    Json j = Json::object();
    j["customerCompanyBranchId"] = json_opt(s.customerCompanyBranchId);
    j["machineId"] = json_opt(s.machineId);
    j["shouldBeRunning"] = s.shouldBeRunning;
    j["lastDownloadDir"] = json_opt(s.lastDownloadDir);
    j["disableConnectAutoUpdate"] = s.disableConnectAutoUpdate;
    return to_pretty(j);
}

Result<Settings> settings_load_for_change(const Paths& paths) {
    const fs::path file = paths.settings_file();
    auto bytes = read_small_file(file);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            log_read_fault(paths, std::nullopt);
            return Settings{};
        }
        Error error = file_read_error(file, bytes.error());
        log_read_fault(paths, error.text());
        return fail(std::move(error));
    }
    log_read_fault(paths, std::nullopt);
    if (!platform::is_valid_utf8(*bytes)) {
        keep_unreadable(paths, *bytes, "UTF-8 inválido");
        return Settings{};
    }
    auto s = settings_from_json(*bytes);
    if (!s) {
        keep_unreadable(paths, *bytes, s.error().text());
        return Settings{};
    }
    leave_out_held(paths, *s);
    return std::move(*s);
}

Settings settings_load(const Paths& paths) { return settings_load_for_change(paths).value_or(Settings{}); }

Status settings_save(const Settings& settings, const Paths& paths) {
    if (auto st = paths.ensure_base_dirs(); !st) return st;
    std::string text;
    try {
        text = settings_to_json(settings);
    } catch (const std::exception& e) {
        return fail(Error::step_failed("settings", e.what()));
    }
    if (auto st = write_file_atomic(paths.settings_file(), text, paths.root / "settings.json.tmp"); !st) return st;
    release_saved_holds(paths, settings);
    return {};
}

FileEditLock settings_lock(const Paths& paths) {
    // The lock file lives beside settings.json, in a data folder that may not exist yet.
    (void)paths.ensure_root();
    return lock_file_for_edit(paths.settings_file());
}

void should_be_running_add(Settings& settings, std::string_view id) {
    for (const auto& s : settings.shouldBeRunning) {
        if (s == id) return;
    }
    settings.shouldBeRunning.emplace_back(id);
}

std::string machine_id_from_digest(std::string_view digest) {
    std::string h = hex_encode(digest.substr(0, 16), false);
    h.resize(32, '0');
    return fmt::format("{}-{}-4{}-a{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(13, 3), h.substr(17, 3),
                       h.substr(20, 12));
}

std::string ensure_machine_id(Settings& settings) {
    if (settings.machineId) return *settings.machineId;
    using namespace std::chrono;
    // Only makes ids of different machines differ; nothing reads the seed again.
    auto wall = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    auto mono = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    std::string seed = fmt::format("{}-{}-{}", wall, platform::self_process_id(), mono);
    std::string id = machine_id_from_digest(sha256_raw(seed));
    settings.machineId = id;
    return id;
}

}  // namespace vexlo::core
