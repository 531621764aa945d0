// Whether a started app still runs, on which TCP port it listens and at which
// address other machines of the shop reach it. The launcher does not keep app
// processes: it knows them only through the process record that the start left
// in the app folder, checked against the operating system's process list. A pid
// alone is not enough, since the system hands pids out again: the record counts
// only while the process's start (in ticks after boot, in the same boot) is the
// recorded one; a record that carries no such start falls back to its
// startedAt agreeing with the process's start time.
//
// The ports found are kept in a cache held in a function static for the whole
// run, keyed by the whole record (pid and startedAt), so that the status asked
// every few seconds (the page, the watchdog) does not ask the system for the
// process's sockets each time, whichever handle or thread asks. The first port
// found stays the answer for that process; a new process has a record of its
// own. The cache only grows, by one entry per process seen listening.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"

namespace vexlo::supervise {

inline constexpr std::string_view kProcessRecordFile = ".vexlo-process.json";
// How far the process's start time (from the system) and the record's startedAt
// (taken by the launcher just after the spawn) may differ for the record to
// count as that process.
inline constexpr std::chrono::seconds kStartTimeTolerance{2};
inline constexpr std::string_view kDefaultLanProbeAddress = "8.8.8.8:80";

// The destination (IPv4 address and port) that lan_address routes toward; no
// datagram is ever sent to it. A setting: production uses the default; tests
// point it at loopback.
struct LanProbe {
    std::string address{kDefaultLanProbeAddress};
};
// The port app_url names for an app that does not run (the store server's usual one).
inline constexpr uint16_t kDefaultAppPort = 8080;

// apps/<app>/.vexlo-process.json under the data directory.
std::filesystem::path process_record_path(const core::Paths& paths, std::string_view app);

// The record, or absent when it is missing, not UTF-8 or does not read.
std::optional<core::StoredMarker> read_process_record(const core::Paths& paths, std::string_view app);

// Replaces the app's process record (through a temporary file and a rename).
[[nodiscard]] core::Status write_process_record(const core::Paths& paths, std::string_view app,
                                                const core::StoredMarker& record);

// Deletes the app's process record, but only while it still names the process
// seen (pid and startedAt): a record a concurrent start wrote meanwhile stays.
void remove_process_record_if(const core::Paths& paths, std::string_view app, const core::StoredMarker& seen);
// Deletes whatever record the app has, readable or not; failures are ignored.
void remove_process_record(const core::Paths& paths, std::string_view app);

// The app's recorded process when it is alive; a record whose process is gone
// (or whose pid now belongs to another process) is deleted. url is filled in
// once the process listens and the LAN address is known.
std::optional<core::RunningProcess> app_process_status(const core::Paths& paths, std::string_view app,
                                                       const LanProbe& probe = {});

// The port the app's recorded process listens on; never deletes the record.
std::optional<uint16_t> app_listening_port(const core::Paths& paths, std::string_view app);

// The app's address; for an app that does not run, the LAN address with port 8080.
std::optional<std::string> app_url(const core::Paths& paths, std::string_view app, const LanProbe& probe = {});

// The process exists and has not ended (a zombie counts as ended).
bool pid_alive(uint32_t pid);

// pid_alive, and the process is the recorded one: the same start ticks and boot
// id, or, for a record without them, a start within kStartTimeTolerance of startedAt.
bool process_record_alive(const core::StoredMarker& record);

// The first port the process listens on (IPv4 table first, then IPv6).
std::optional<uint16_t> listening_port_of_pid(uint32_t pid);

// The local IPv4 address toward the probe's address; absent without a route.
std::optional<std::string> lan_address(const LanProbe& probe = {});

// Reads the time stamps the launcher writes (RFC 3339; an offset or Z).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s);

}  // namespace vexlo::supervise
