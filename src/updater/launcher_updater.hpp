// The launcher's update of itself: ask the cloud service whether a newer
// launcher is published for this build, fetch it, prove it was signed with the
// update key, and put the new program in place of the running one's file.
// Nothing here keeps state between calls: the settings are read afresh each
// time, and the only files made are temporary ones beside the executable,
// which every failure removes. The executable itself is only ever replaced
// whole, by one rename, so a failed update leaves the old program working.
// No GTK here: the shell and the command host both link it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "install/download.hpp"

namespace vexlo::updater {

namespace fs = std::filesystem;

// The build this program is, as the update endpoint names it.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
// The public half of the key the launcher's updates are signed with: base64 of
// the whole minisign public-key file (comment line and key line).
inline constexpr std::string_view kDefaultUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTlDODQwQkI2M0ZBREMzNQpSV1ExM1BwanUwRElHUWhyQzlqOGFZQU9h"
    "STZxcS9VNEYrMGpzb20vSVRNQnBNY0x5T2hGSHdxdgo=";

// The largest release description read, and how long a check may take.
inline constexpr size_t kMaxUpdateDescriptionBytes = size_t{1} << 20;
inline constexpr std::chrono::milliseconds kUpdateCheckTimeLimit{30000};
// The largest update archive taken. It lands beside the executable before its
// signature can be judged, so a description nobody signed must not be able to
// fill that disk; a real launcher is a small fraction of this.
inline constexpr uint64_t kMaxUpdateArchiveBytes = uint64_t{512} << 20;
// How long the unpacked program may take to say its version, and how much it
// may print while it does ("vexlo-launcher 1.5.3" is all there is to say).
inline constexpr std::chrono::milliseconds kUpdateVersionTimeLimit{15000};
inline constexpr size_t kUpdateVersionOutputBytes = 4096;

struct UpdaterSettings {
    std::string check_url;        // the endpoint with its placeholders replaced
    std::string public_key;       // base64 of the public-key file
    std::string current_version;  // "1.5.3"
    std::string target;           // "linux-x86_64"
    fs::path target_exe;          // the program file an install replaces
    uint64_t max_archive_bytes = kMaxUpdateArchiveBytes;
    std::chrono::milliseconds version_time_limit = kUpdateVersionTimeLimit;
    install::DownloadTimings download_timings{};  // the archive download's waits
};

// What the launcher prints for --version: "vexlo-launcher 1.5.3". An update is
// installed only when its program answers this for the version offered, so an
// old build, genuinely signed, cannot come back under a new number.
std::string version_answer(std::string_view version);

// The endpoint for a cloud base address ("https://host", a trailing "/" dropped).
std::string update_check_url(std::string_view base_url, std::string_view target, std::string_view current_version);

// The settings of this process: the crash reports' default cloud base, the
// built-in key and the running executable as the program to replace. A build
// that takes test overrides reads VEXLO_CLOUD_BASE_URL, VEXLO_UPDATE_PUBLIC_KEY
// and VEXLO_UPDATE_TARGET_EXE in their place.
// Fails only when the running executable cannot be found.
[[nodiscard]] core::Result<UpdaterSettings> updater_settings();

// A newer launcher the cloud service offers, with where to fetch it.
struct AvailableUpdate {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of the whole signature file
};

// Reads a release description (JSON). None when its version is not newer than
// current_version; an error when it does not read, its version does not parse,
// or it names no download for target.
[[nodiscard]] core::Result<std::optional<AvailableUpdate>> read_update_description(std::string_view json,
                                                                                   std::string_view target,
                                                                                   std::string_view current_version);

// Asks the endpoint: 204 is no update, 200 a description, any other answer fails.
[[nodiscard]] core::Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterSettings& s);

// Fetches the update beside the target executable and verifies its signature
// against the update key; the path of the verified file. A failure leaves no file.
// The description and the archive come over https, or plain http from this
// machine to this machine, redirects included; an archive above
// s.max_archive_bytes (announced or streamed) is refused before any check.
[[nodiscard]] core::Result<fs::path> download_update(const UpdaterSettings& s, const AvailableUpdate& update);

// Checks the archive's signature again (the file sat on disk since its
// download), unpacks it (a tar.gz holding the new program at its root, under
// the target executable's file name) beside the target, asks the unpacked
// program its version (--version, within s.version_time_limit, in a minimal
// environment and a process group of its own that is ended with it, at most
// kUpdateVersionOutputBytes of output) and renames it over the target, with
// the target's permission bits. Refused: a target owned by another user, a
// program that does not answer exactly the offered version, or a version not
// newer than the running one. A failure leaves the target as it was and no
// temporary file behind. The archive itself is left to the caller.
[[nodiscard]] core::Status install_update(const UpdaterSettings& s, const AvailableUpdate& update,
                                          const fs::path& archive);

// Removes a file made by download_update; quiet when it is already gone.
void discard_update_file(const fs::path& archive);

// How old a temporary file of an update must be before a later update takes it
// for the remains of a run that was killed halfway (an update in progress
// never takes this long).
inline constexpr std::chrono::hours kStaleUpdateFileAge{24};

// Removes such remains beside the target executable: the hidden download files
// and unpacking folders named after it, last written more than max_age ago.
void sweep_stale_update_files(const fs::path& target_exe, std::chrono::seconds max_age = kStaleUpdateFileAge);

}  // namespace vexlo::updater
