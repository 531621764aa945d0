// The records the backend sends the user interface as command answers or event
// payloads. They are only ever written, never read back; the user interface
// forwards LocalState's machine id, specs and installed list to the cloud
// service, so their JSON forms (key order, null for an absent value, every key
// always present) are a contract with both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/machine_info.hpp"
#include "core/markers.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"

namespace vexlo::core {

// An install of the app that the launcher's end (a crash, a power cut, the
// process killed) cut short after its swap, and what the next start did about
// it: status "rolled_back" when the release it replaced is back, "failed" when
// it could not be, with the recovery texts. Kept until the app's next install.
struct InterruptedInstall {
    std::optional<std::string> fromVersion;
    std::string toVersion;
    std::string status;
    std::vector<std::string> recovery;
    std::string undoneAt;
};

struct InstalledApp {
    std::string platform;
    std::string version;
    std::optional<std::string> releaseId;
    std::optional<std::string> installedAt;
    std::optional<RunningProcess> running;
    // Written as the key "interruptedInstall" only when present: the other keys
    // stay as they always were for the cloud and older pages.
    std::optional<InterruptedInstall> interruptedInstall;
};

struct RuntimeStatus {
    std::string platform;
    std::optional<std::string> version;
};

struct LocalState {
    std::string machineId;
    std::optional<std::string> customerCompanyBranchId;
    MachineSpecs specs;
    std::vector<InstalledApp> installed;
    std::vector<RuntimeStatus> runtimes;
};

struct AdbDevice {
    std::string serial;
    std::string state;
    std::optional<std::string> model;
};

struct AdbStatus {
    std::optional<std::string> adbPath;
    bool bundled = false;
    std::vector<AdbDevice> devices;
};

struct DownloadedArtifact {
    std::string path;
    std::string fileName;
    bool signed_ = false;  // JSON key "signed"
};

struct DownloadProgress {
    std::string platform;
    uint64_t downloaded = 0;
    std::optional<uint64_t> total;
};

struct ConnectUpdateDecision {
    bool aplicar = false;
    std::string motivo;
};

// JSON forms; lists convert element by element.
void to_json(Json& j, const InterruptedInstall& r);
void to_json(Json& j, const InstalledApp& r);
void to_json(Json& j, const RuntimeStatus& r);
void to_json(Json& j, const LocalState& r);
void to_json(Json& j, const AdbDevice& r);
void to_json(Json& j, const AdbStatus& r);
void to_json(Json& j, const DownloadedArtifact& r);
void to_json(Json& j, const DownloadProgress& r);
void to_json(Json& j, const ConnectUpdateDecision& r);

// Compact JSON texts of the records that are answered or emitted whole.
std::string local_state_to_json(const LocalState& r);
std::string adb_status_to_json(const AdbStatus& r);
std::string downloaded_artifact_to_json(const DownloadedArtifact& r);
std::string download_progress_to_json(const DownloadProgress& r);
std::string connect_update_decision_to_json(const ConnectUpdateDecision& r);

// An installed app as its release marker records it. Whether it runs is known
// only above core, so running is left empty for the caller to fill.
InstalledApp installed_app_from_marker(const ReleaseMarker& marker);

// One status per runtime of the runtime table, in table order, with the version
// of its marker or none when the marker is missing or does not read.
std::vector<RuntimeStatus> runtime_statuses(const Paths& paths);

}  // namespace vexlo::core
