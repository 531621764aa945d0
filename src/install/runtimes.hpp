// The shared runtimes (PostgreSQL, Node) live in runtime/<folder> under the data
// directory, each with a marker saying what was installed. They arrive as one
// signed tar.gz each, are proved and unpacked in downloads/, checked for their
// programs, and only then swapped in; the previous runtime is put aside and
// comes back if the swap fails, so a broken download never leaves apps without one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/runtime_table.hpp"
#include "install/cancel_flags.hpp"
#include "install/download.hpp"
#include "install/verify.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

struct RuntimeRequest {
    std::string version;
    std::optional<std::string> releaseId;
    std::string url;
    std::string sha256;
    std::optional<std::string> signature;
};

// Reads the command argument `request`; the error is kind failed with the reader's text.
[[nodiscard]] core::Result<RuntimeRequest> runtime_request_from_json(const core::Json& value);

// The body of the command install_runtime: answers success or the error text.
// A second install of the same runtime while one runs is refused. The platform's
// cancel flag is registered here, once the install is known to be the running
// one (so cancel_install reaches the install that runs). stop replaces the local
// database's stop (stop_local_database) where tests need to. A failure keeps
// the general error's kind (a cancel is "cancelled").
[[nodiscard]] core::Status install_runtime(const core::AppHandle& app, const std::string& platform,
                                           const RuntimeRequest& request, core::StopLocalDatabase stop = {});

// Downloads, proves and unpacks the archive into downloads/<platform>_<version>,
// then installs it with install_runtime_dir; the archive is always deleted
// afterwards, the staging folder too when the install failed.
[[nodiscard]] core::Status install_runtime_archive(const core::Paths& paths, const core::RuntimeSpec& runtime,
                                                   const ArtifactSource& source, std::string_view version,
                                                   const std::optional<std::string>& release_id,
                                                   const DownloadHooks& hooks, core::StopLocalDatabase stop = {});

// Checks the staged folder's programs, runs the stop hook, swaps the staged
// folder in as runtime/<folder> and writes its marker. A live process running
// a program from inside runtime/<folder> makes it busy: Io "Text file busy" and
// nothing replaced. On any failure the previous runtime is back in place.
[[nodiscard]] core::Status install_runtime_dir(const core::Paths& paths, const core::RuntimeSpec& runtime,
                                               const fs::path& staged, std::string_view version,
                                               const std::optional<std::string>& release_id,
                                               core::StopLocalDatabase stop = {});

// Runs the stop hook, then removes runtime/<folder> (links inside are removed, not followed).
[[nodiscard]] core::Status uninstall_runtime(const core::Paths& paths, const core::RuntimeSpec& runtime,
                                             core::StopLocalDatabase stop = {});

}  // namespace vexlo::install
