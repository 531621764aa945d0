// Android devices over USB through the Android Debug Bridge. adb is looked for
// afresh on every call (the launcher's own copy first, then the machine's), and
// nothing is kept between calls: adb's own server orders concurrent work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/ui_records.hpp"

namespace vexlo::devices {

namespace fs = std::filesystem;

// Which system's rules the candidate folders follow (PATH separator, absolute
// paths, the fixed C:\ folders, the program's file name).
enum class AdbOs { Windows, Linux };

// The environment facts the candidate folders are built from, as the system gives them.
struct AdbEnvironment {
    std::optional<std::string> exe_dir;  // folder of the launcher's own executable
    std::optional<std::string> path;
    std::optional<std::string> android_home;
    std::optional<std::string> android_sdk_root;
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::optional<std::string> localappdata;
};

// Time limits of the adb commands. start-server gets one too, so an adb that
// hangs there cannot block its caller's thread for ever.
struct AdbTimeouts {
    uint64_t start_server_ms = 30000;
    uint64_t devices_ms = 15000;
    uint64_t install_ms = 300000;
    uint64_t kill_server_ms = 15000;
};

inline constexpr std::string_view kAdbNotFound = "ADB não encontrado nesta máquina";

#ifdef _WIN32
inline constexpr AdbOs kAdbHostOs = AdbOs::Windows;
#else
inline constexpr AdbOs kAdbHostOs = AdbOs::Linux;
#endif

// The candidate folders in search order. A folder built from an empty or
// relative value (a PATH entry or any of the variables) is skipped: it would
// make the chosen program depend on the launcher's working folder.
std::vector<std::string> adb_candidate_folders(AdbOs os, const AdbEnvironment& env);
// "adb.exe" on Windows, "adb" here.
std::string_view adb_file_name(AdbOs os);
// The facts of this process.
AdbEnvironment adb_environment_of_process();

// The first candidate folder holding the adb program as a regular file.
std::optional<fs::path> locate_adb();
std::optional<fs::path> locate_adb_in(AdbOs os, const AdbEnvironment& env);

// Starts adb's background server; every failure is ignored.
void adb_start_server(const fs::path& adb, const AdbTimeouts& timeouts = {});

// Fails, kind failed, only when adb was found and did not answer.
[[nodiscard]] core::Result<core::AdbStatus> adb_devices(const AdbTimeouts& timeouts = {});

std::vector<core::AdbDevice> parse_adb_devices(std::string_view text);
std::optional<core::AdbDevice> parse_adb_device_line(std::string_view line);

// Installs the APK at apk on the device. The APK lies in a folder the user
// picked, which others may write to, so the name proves nothing: the file must
// be a plain file of this user whose bytes have proven_sha256, the digest its
// download was proven to have (none: nothing is installed), and adb is handed
// a private copy (in a folder only this user may enter) of exactly the bytes
// that were hashed. What is installed is what was proven. Every failure is
// kind failed with its own text.
[[nodiscard]] core::Status adb_install_apk(const std::string& serial, const fs::path& apk,
                                           const std::optional<std::string>& proven_sha256,
                                           const AdbTimeouts& timeouts = {});
std::string adb_install_error_message(std::string_view output);

// Kind failed kAdbNotFound without adb; the server's own failures are ignored.
[[nodiscard]] core::Status adb_restart(const AdbTimeouts& timeouts = {});

// True when adb lies inside exe_dir, compared component by component.
bool adb_is_bundled(const fs::path& adb, const std::optional<fs::path>& exe_dir);

}  // namespace vexlo::devices
