/*
 * Turns the backend's records into JSON and builds two of them from the markers on disk.
 * Constructing Json from a record picks the to_json overload for its type, so LocalState reaches
 * its installed apps and runtimes through their own overloads, element by element. The functions
 * returning text start that same conversion at the outermost record and print the result
 * compactly.
 */
#include "core/ui_records.hpp"

#include "core/runtime_table.hpp"

namespace vexlo::core {

void to_json(Json& j, const InterruptedInstall& r) {
    j = Json::object();
    j["fromVersion"] = json_opt(r.fromVersion);
    j["toVersion"] = r.toVersion;
    j["status"] = r.status;
    j["recovery"] = r.recovery;
    j["undoneAt"] = r.undoneAt;
}

void to_json(Json& j, const InstalledApp& r) {
    j = Json::object();
    j["platform"] = r.platform;
    j["version"] = r.version;
    j["releaseId"] = json_opt(r.releaseId);
    j["installedAt"] = json_opt(r.installedAt);
    // The key is written even when no process is recorded, as null, unlike interruptedInstall
    // below, which is left out.
    j["running"] = r.running ? Json(*r.running) : Json(nullptr);
    if (r.interruptedInstall) j["interruptedInstall"] = Json(*r.interruptedInstall);
}

void to_json(Json& j, const RuntimeStatus& r) {
    j = Json::object();
    j["platform"] = r.platform;
    j["version"] = json_opt(r.version);
}

void to_json(Json& j, const LocalState& r) {
    j = Json::object();
    j["machineId"] = r.machineId;
    j["customerCompanyBranchId"] = json_opt(r.customerCompanyBranchId);
    j["specs"] = Json(r.specs);
    j["installed"] = Json(r.installed);
    j["runtimes"] = Json(r.runtimes);
}

void to_json(Json& j, const AdbDevice& r) {
    j = Json::object();
    j["serial"] = r.serial;
    j["state"] = r.state;
    j["model"] = json_opt(r.model);
}

void to_json(Json& j, const AdbStatus& r) {
    j = Json::object();
    j["adbPath"] = json_opt(r.adbPath);
    j["bundled"] = r.bundled;
    j["devices"] = Json(r.devices);
}

void to_json(Json& j, const DownloadedArtifact& r) {
    j = Json::object();
    j["path"] = r.path;
    j["fileName"] = r.fileName;
    j["signed"] = r.signed_;
}

void to_json(Json& j, const DownloadProgress& r) {
    j = Json::object();
    j["platform"] = r.platform;
    j["downloaded"] = r.downloaded;
    // An absent total becomes null, not 0, so it cannot be mistaken for a download of zero bytes.
    j["total"] = json_opt(r.total);
}

void to_json(Json& j, const ConnectUpdateDecision& r) {
    j = Json::object();
    j["aplicar"] = r.aplicar;
    j["motivo"] = r.motivo;
}

std::string local_state_to_json(const LocalState& r) { return to_compact(Json(r)); }
std::string adb_status_to_json(const AdbStatus& r) { return to_compact(Json(r)); }
std::string downloaded_artifact_to_json(const DownloadedArtifact& r) { return to_compact(Json(r)); }
std::string download_progress_to_json(const DownloadProgress& r) { return to_compact(Json(r)); }
std::string connect_update_decision_to_json(const ConnectUpdateDecision& r) { return to_compact(Json(r)); }

InstalledApp installed_app_from_marker(const ReleaseMarker& marker) {
    // Values go in by position, in the order InstalledApp declares its fields; the two empty ones
    // are running and interruptedInstall. Platform and version are both strings, so reordering
    // those fields would still compile and swap them silently.
    return InstalledApp{marker.platform,    marker.version, marker.releaseId,
                        marker.installedAt, std::nullopt,   std::nullopt};
}

std::vector<RuntimeStatus> runtime_statuses(const Paths& paths) {
    std::vector<RuntimeStatus> out;
    for (const auto& runtime : runtime_table()) {
        auto marker = read_runtime_marker(paths, runtime);
        // A runtime without a readable marker still gets its entry: with three runtimes in the
        // table and one marker, three entries come out, two of them with a null version in the
        // JSON.
        out.push_back(RuntimeStatus{std::string(runtime.platform),
                                    marker ? std::optional<std::string>(marker->version) : std::nullopt});
    }
    return out;
}

}  // namespace vexlo::core
