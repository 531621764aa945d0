/*
 * Formats UTC time stamps and appends stamped lines to the launcher's log.
 */
#include "core/launcher_log.hpp"

#include <fmt/format.h>
#include <ctime>

#include "platform/file.hpp"

namespace vexlo::core {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns_total / 1'000'000'000;
    int64_t ns = ns_total % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. One
    // nanosecond before the epoch becomes second -1 plus 999999999 ns.
    if (ns < 0) {
        ns += 1'000'000'000;
        secs -= 1;
    }
    // Rounds down to whole days: second -1 gives day -1, and sod below becomes 86399, so
    // 1969-12-31T23:59:59.
    auto days = sys_days{} + std::chrono::days{(secs >= 0 ? secs : secs - 86399) / 86400};
    int64_t sod = secs - (days.time_since_epoch().count() * 86400LL);
    year_month_day ymd{days};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                  unsigned(ymd.day()), sod / 3600, (sod / 60) % 60, sod % 60);
    if (ns != 0) {
        // Picks the shortest form that loses nothing: 5000000 ns gives .005, 5000 ns gives
        // .000005.
        if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
        else out += fmt::format(".{:09}", ns);
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::error_code launcher_log(const Paths& paths, std::string_view message) {
    // A real failure shows up at the append.
    (void)paths.ensure_root();
    std::error_code ec;
    // ec is not examined; the caller gets the append's result.
    fs::create_directories(paths.root / "logs", ec);
    std::string line = fmt::format("{} {}\n", now_rfc3339(), message);
    return platform::append_file(paths.launcher_log_file(), line);
}

}  // namespace vexlo::core
