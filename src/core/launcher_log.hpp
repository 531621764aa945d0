// The launcher's own plain-text log, logs/launcher.log under the data directory.
// launcher_log is its only writer; every caller treats it as best effort.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "core/paths.hpp"

namespace vexlo::core {

// RFC 3339 UTC with "+00:00": no fraction when it is zero, else 3, 6 or 9 digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

// Appends "<time stamp> <message>\n"; the logs folder is created when missing.
std::error_code launcher_log(const Paths& paths, std::string_view message);

}  // namespace vexlo::core
