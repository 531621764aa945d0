/*
 * Answers whether an app's recorded process still runs, on which port and under which URL.
 * app_process_status carries the main path: it reads the record, checks the process against the
 * system, takes the port from the shared cache or asks the system, and adds the LAN address.
 * Reading the record takes no lock, while writing and deleting it go through lock_process_record.
 * A record found dead is therefore read again under that lock before it is deleted.
 * app_listening_port runs the same check but skips the cache and leaves the record alone.
 */
#include "supervise/app_status.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "platform/net.hpp"
#include "platform/proc.hpp"
#include "supervise/app_lock.hpp"

namespace vexlo::supervise {

namespace {

// Ports once found, keyed by the whole record (pid and startedAt) rather than
// the pid alone, so an app that gets a pid used earlier by another app is looked
// up afresh. Only grows; its mutex is the innermost lock (held for one look-up or
// one insert, never while the system is asked).
struct PortCache {
    std::mutex mutex;
    std::map<std::pair<uint32_t, std::string>, uint16_t> ports;
};

// Built on the first call; C++ makes that initialisation run once even when several threads arrive
// together.
PortCache& port_cache() {
    static PortCache cache;
    return cache;
}

// Takes exactly the given count of digits off the front, or fails and leaves s untouched. With 4
// digits, "2024-05" gives 2024 and leaves "-05". All digits are checked first and the callers ask
// for at most four, so from_chars can neither fail nor overflow and its result is not looked at.
template <class T>
bool take_number(std::string_view& s, size_t digits, T& out) {
    if (s.size() < digits) return false;
    for (size_t i = 0; i < digits; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    std::from_chars(s.data(), s.data() + digits, out);
    s.remove_prefix(digits);
    return true;
}

bool take_char(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

std::filesystem::path process_record_path(const core::Paths& paths, std::string_view app) {
    return paths.app_dir(app) / kProcessRecordFile;
}

std::optional<core::StoredMarker> read_process_record(const core::Paths& paths, std::string_view app) {
    // An id that is no app name has no record (and builds no path).
    if (!core::is_valid_app_name(app)) return std::nullopt;
    // Read without the lock: the writer replaces the file by a rename, so a reader gets the old
    // record or the new one, not a mixture.
    auto text = core::read_utf8_file(process_record_path(paths, app));
    if (!text) return std::nullopt;
    auto record = core::stored_marker_from_json(*text);
    if (!record) return std::nullopt;
    return *record;
}

core::Status write_process_record(const core::Paths& paths, std::string_view app, const core::StoredMarker& record) {
    auto lock = lock_process_record(paths, app);
    return core::write_file_atomic(process_record_path(paths, app), core::stored_marker_to_json(record));
}

void remove_process_record_if(const core::Paths& paths, std::string_view app, const core::StoredMarker& seen) {
    auto lock = lock_process_record(paths, app);
    // The record is read again under the lock because the caller's copy may be out of date. A
    // start that wrote its own record in between changes pid or startedAt, and that record must
    // survive. The lock keeps write_process_record out between this comparison and the removal.
    auto now = read_process_record(paths, app);
    if (!now || now->pid != seen.pid || now->startedAt != seen.startedAt) return;
    std::error_code ec;
    std::filesystem::remove(process_record_path(paths, app), ec);
}

void remove_process_record(const core::Paths& paths, std::string_view app) {
    auto lock = lock_process_record(paths, app);
    std::error_code ec;
    std::filesystem::remove(process_record_path(paths, app), ec);
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!take_number(s, 4, year) || !take_char(s, '-') || !take_number(s, 2, month) || !take_char(s, '-') ||
        !take_number(s, 2, day) || !(take_char(s, 'T') || take_char(s, 't')) || !take_number(s, 2, hour) ||
        !take_char(s, ':') || !take_number(s, 2, minute) || !take_char(s, ':') || !take_number(s, 2, second))
        return std::nullopt;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    // ok() turns down dates such as 30 February or month 0. Second 60 is let through for leap
    // seconds and carries over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    nanoseconds fraction{0};
    if (take_char(s, '.')) {
        size_t n = 0;
        int64_t value = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
            // Digits past the ninth are read but dropped, which also keeps value within its type.
            if (n < 9) value = value * 10 + (s[n] - '0');
            ++n;
        }
        if (n == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" has n = 1 and value 5, and eight more
        // factors of ten make 500000000.
        for (size_t k = n; k < 9; ++k) value *= 10;
        fraction = nanoseconds(value);
        s.remove_prefix(n);
    }
    minutes offset{0};
    // Z means UTC, so the offset stays zero. A stamp with neither Z nor an offset is refused, as
    // its instant would be unknown.
    if (take_char(s, 'Z') || take_char(s, 'z')) {
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        int sign = s.front() == '-' ? -1 : 1;
        s.remove_prefix(1);
        unsigned oh = 0, om = 0;
        if (!take_number(s, 2, oh) || !take_char(s, ':') || !take_number(s, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = minutes(sign * static_cast<int>(oh * 60 + om));
    } else {
        return std::nullopt;
    }
    if (!s.empty()) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00 at -03:00 has
    // offset -180 minutes and gives 15:00 UTC.
    auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + fraction - offset;
    return time_point_cast<system_clock::duration>(t);
}

bool pid_alive(uint32_t pid) { return platform::process_running(pid); }

bool process_record_alive(const core::StoredMarker& record) {
    if (!pid_alive(record.pid)) return false;
    // The boot-relative start is exact and blind to the wall clock: a clock
    // set forward or back since the start changes nothing.
    if (record.startTicks && record.bootId)
        return platform::process_has_identity(record.pid, {*record.startTicks, *record.bootId});
    auto recorded = parse_rfc3339(record.startedAt);
    auto started = platform::process_start_time(record.pid);
    // Without both times nothing ties the pid to the record, so it counts as not alive, and
    // app_process_status then deletes the record.
    if (!recorded || !started) return false;
    // Distance in either direction: a start 1.5 seconds before or after startedAt still matches,
    // one 2.5 seconds away does not.
    auto diff = *started > *recorded ? *started - *recorded : *recorded - *started;
    return diff <= kStartTimeTolerance;
}

std::optional<uint16_t> listening_port_of_pid(uint32_t pid) {
    auto ports = platform::listening_ports(pid);
    if (ports.empty()) return std::nullopt;
    return ports.front();
}

std::optional<std::string> lan_address(const LanProbe& probe) { return platform::local_ipv4_toward(probe.address); }

std::optional<core::RunningProcess> app_process_status(const core::Paths& paths, std::string_view app,
                                                       const LanProbe& probe) {
    auto record = read_process_record(paths, app);
    if (!record) return std::nullopt;
    if (!process_record_alive(*record)) {
        remove_process_record_if(paths, app, *record);
        return std::nullopt;
    }

    auto key = std::make_pair(record->pid, record->startedAt);
    std::optional<uint16_t> port;
    auto& cache = port_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.ports.find(key); it != cache.ports.end()) port = it->second;
    }
    // Only a port that was found is stored. An app still starting up has none yet, so the next
    // call asks the system again.
    if (!port) {
        port = listening_port_of_pid(record->pid);
        if (port) {
            std::lock_guard lock(cache.mutex);
            cache.ports[key] = *port;
        }
    }

    core::RunningProcess running{record->pid, record->startedAt, std::nullopt};
    if (port) {
        if (auto address = lan_address(probe)) running.url = fmt::format("http://{}:{}", *address, *port);
    }
    return running;
}

std::optional<uint16_t> app_listening_port(const core::Paths& paths, std::string_view app) {
    auto record = read_process_record(paths, app);
    if (!record || !process_record_alive(*record)) return std::nullopt;
    return listening_port_of_pid(record->pid);
}

std::optional<std::string> app_url(const core::Paths& paths, std::string_view app, const LanProbe& probe) {
    // A running app without a url, for instance one that does not listen yet, also falls through
    // to the default port.
    if (auto running = app_process_status(paths, app, probe); running && running->url) return running->url;
    auto address = lan_address(probe);
    if (!address) return std::nullopt;
    return fmt::format("http://{}:{}", *address, kDefaultAppPort);
}

}  // namespace vexlo::supervise
