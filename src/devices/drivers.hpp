// Device drivers that the launcher installs for the connector under its folder:
// the package id rule, the folder of an installed package, the driver-job table
// operations behind the local API's "/drivers/ensure", and the download, proof,
// unpacking, description and placing of one package. Installs of one package
// take turns through a lock per package held in a function static for the whole
// run: they come from the local API and from the page's command alike, which
// share nothing else, and would otherwise meet on the same archive and staging
// folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "install/download.hpp"
#include "install/verify.hpp"
#include "supervise/local_api_state.hpp"

namespace vexlo::devices {

namespace fs = std::filesystem;

// A job older than this answers "failed" once, so the connector asks again.
inline constexpr std::chrono::seconds kDriverJobStaleAfter{600};

struct DriverId {
    std::string name;
    std::string version;
    std::string target;
};

// Splits the package id at its first "@" and checks each part. Besides the
// character rules, a part that Windows would silently change as a folder name
// (a trailing ".", a reserved device name such as CON, NUL or COM1) is refused,
// so two package ids never land in one folder.
std::optional<DriverId> parse_driver_id(std::string_view package, std::string_view target);

// <drivers_root>/drivers/<name>/<version>/<target>, or nothing when invalid.
std::optional<fs::path> driver_dir(const fs::path& drivers_root, std::string_view package, std::string_view target);

// True when the package's folder holds a driver.json file, in a connector's
// folder that is this user's own (a folder another account made or linked
// first is read as holding nothing).
bool driver_manifest_present(const fs::path& drivers_root, std::string_view package, std::string_view target);

// "ready", "downloading" or "failed". now is the monotonic clock's reading
// (tests pass their own to age a job without waiting).
std::string driver_job_ensure(const supervise::LocalApiState& state, const std::string& package,
                              const std::string& target,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

void driver_job_finish(const supervise::LocalApiState& state, const std::string& package, const std::string& target,
                       bool succeeded);

// The failure report of the user interface; nothing while the local API is not started.
void mark_driver_failed(const std::string& package, const std::string& target);

// The rename that places a package (none: the system's), so tests can make the
// placement fail and see the installed package put back.
using FolderRename = std::function<std::error_code(const fs::path& from, const fs::path& to)>;

// Downloads, proves, unpacks, describes and places one package; returns its folder.
// Two installs of the same package in this process run one after the other.
// The connector's folder is claimed first (core::claim_private_folder): a
// package is never placed where another account could change it.
[[nodiscard]] core::Result<fs::path> install_driver_package(const fs::path& drivers_root, const fs::path& downloads,
                                                            const std::string& package, const std::string& target,
                                                            const install::ArtifactSource& source,
                                                            const install::DownloadHooks& hooks,
                                                            const FolderRename& rename = {});

// Every file under staging except the top-level driver.json: relative path with
// "/" separators -> SHA-256 as 64 uppercase hex digits. Paths are keyed by the
// text driver.json will hold (invalid UTF-8 as U+FFFD); two paths that become
// the same text fail, since the description would then not read.
[[nodiscard]] core::Result<std::map<std::string, std::string>> collect_driver_files(const fs::path& staging);

}  // namespace vexlo::devices
