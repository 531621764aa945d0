#include "install/file_steps.hpp"

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/paths.hpp"
#include "install/archive.hpp"
#include "install/verify.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

std::string backup_time_stamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

core::Result<fs::path> effect_archive(const InstallContext& ctx, std::string_view app, std::string_view from_label,
                                      AppFolderPack* ahead) {
    const std::string stamp = backup_time_stamp(std::chrono::system_clock::now());
    auto zip = archive_app_folder(ctx.paths, app, from_label, stamp, ahead);
    // Whatever went wrong with the earlier pack, the folder is packed whole as
    // if there had been none; an error of the folder itself comes back again.
    if (!zip && ahead) zip = archive_app_folder(ctx.paths, app, from_label, stamp);
    if (!zip) return zip;
    if (auto pruned = prune_app_backups(ctx.paths, app, *zip); !pruned) return core::fail(pruned.error());
    return zip;
}

core::Result<fs::path> effect_extract(InstallContext& ctx, std::string_view app, std::string_view to_version) {
    // The version names a folder and a file under downloads/: it must stay a
    // plain folder name whoever called us.
    if (!core::is_valid_version_folder(to_version))
        return core::fail(
            core::Error::step_failed("extract", fmt::format("versão com nome de pasta inválido: {}", to_version)));

    const fs::path staging = ctx.paths.download_dir(app, to_version);
    fs::path archive = staging;
    archive += ".tar.gz";

    if (auto got = download_verified(ctx.artifact, archive, ctx.hooks()); !got) return core::fail(got.error());

    // A cancel that arrived after the last chunk: nothing is unpacked.
    if (is_cancelled(ctx.cancel)) {
        std::error_code ec;
        fs::remove(archive, ec);
        return core::fail(core::Error::cancelled());
    }

    // Whatever stopped the unpacking, what it wrote is no release: a file it
    // finished before a damaged stream was noticed looks whole and is not.
    if (auto st = extract_tar_gz(archive, staging); !st) {
        (void)core::remove_tree(staging);
        return core::fail(st.error());
    }

    ctx.archive_file = archive;
    ctx.extracted_dir = staging;
    return staging;
}

}  // namespace vexlo::install
