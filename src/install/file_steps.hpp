// The install steps that handle files: archive packs the installed app folder
// into a time-stamped backup ZIP (from which a rollback restores the code) and
// thins the app's backups out to three; extract downloads the release, proves
// it and unpacks it into downloads/<app>_<version>, where the swap finds it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "install/archive.hpp"
#include "install/install_context.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

// The UTC time as "%Y-%m-%dT%H-%M-%SZ" (no colons: it is part of a file name).
std::string backup_time_stamp(std::chrono::system_clock::time_point t);

// Packs apps/<app> into backups/<app>/<app>_<from>_<stamp>.zip, prunes the
// app's backups to three (never the new one) and returns the new ZIP. With a
// pack made while the app still ran, only what changed since is packed again;
// should that fail, the folder is packed whole.
[[nodiscard]] core::Result<fs::path> effect_archive(const InstallContext& ctx, std::string_view app,
                                                    std::string_view from_label, AppFolderPack* ahead = nullptr);

// Downloads and proves the context's artifact into downloads/<app>_<to>.tar.gz
// and unpacks it into downloads/<app>_<to>; on success the context's
// extracted_dir and archive_file name them. Returns the staging folder.
[[nodiscard]] core::Result<fs::path> effect_extract(InstallContext& ctx, std::string_view app,
                                                    std::string_view to_version);

}  // namespace vexlo::install
