// The small records the launcher exchanges with its own files (the process
// record, the connector's launch manifest), with the managed apps' HTTP answers,
// with the local HTTP API and with the command layer. Plain values; reading
// goes through the strict reader, writing keeps the field order and writes an
// absent optional as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vexlo::core {

// apps/<platform>/.vexlo-process.json: the app the launcher started.
// startTicks and bootId name the process beyond its pid whatever the wall
// clock does (its start in clock ticks after boot, and that boot); a record
// written without them is matched by startedAt alone.
struct StoredMarker {
    uint32_t pid = 0;
    std::string startedAt;
    std::optional<uint64_t> startTicks;
    std::optional<std::string> bootId;
};

// A running app as the user interface sees it; url is its LAN address when known.
struct RunningProcess {
    uint32_t pid = 0;
    std::string startedAt;
    std::optional<std::string> url;
};

// vexlo-launch.json of a connector release: the program, relative to the release folder.
struct LaunchManifest {
    std::string command;
    std::vector<std::string> args;
};

// The sign-in tokens; opaque to the backend.
struct Session {
    std::string accessToken;
    std::string refreshToken;
};

// The store server's first administrator, as it created it.
struct AdminCredentials {
    std::string username;
    std::string pin;
};

// The store server's answer on whether the first administrator can still be created.
struct Body {
    bool available = false;
};

// The connector's /health answer; busy means a restart would break its work.
struct Health {
    std::string status;
    std::string version;
    bool busy = false;
};

// The body of a request for a driver on the local HTTP API.
struct Ensure {
    std::string package;
    std::string target;
};

// Readers: the record, or the reader's error of kind failed (its text with line and column when read from text).
[[nodiscard]] Result<StoredMarker> stored_marker_from_json(std::string_view text);
[[nodiscard]] Result<Session> session_from_json(std::string_view text);
// A session given as an already parsed command argument: errors carry no position.
[[nodiscard]] Result<Session> session_from_value(const Json& value);
[[nodiscard]] Result<LaunchManifest> launch_manifest_from_json(std::string_view bytes);
[[nodiscard]] Result<Health> health_from_json(std::string_view bytes);
[[nodiscard]] Result<Body> body_from_json(std::string_view bytes);
[[nodiscard]] Result<AdminCredentials> admin_credentials_from_json(std::string_view bytes);
[[nodiscard]] Result<Ensure> ensure_from_json(std::string_view bytes);

// Record readers for use inside other records' readers.
StoredMarker read_stored_marker(const JsonDoc& doc, const Json& v);
Session read_session(const JsonDoc& doc, const Json& v);
LaunchManifest read_launch_manifest(const JsonDoc& doc, const Json& v);
Health read_health(const JsonDoc& doc, const Json& v);
Body read_body(const JsonDoc& doc, const Json& v);
AdminCredentials read_admin_credentials(const JsonDoc& doc, const Json& v);
Ensure read_ensure(const JsonDoc& doc, const Json& v);

// JSON values (nlohmann finds these, so the records nest in other records).
void to_json(Json& j, const StoredMarker& r);
void to_json(Json& j, const RunningProcess& r);
void to_json(Json& j, const Session& r);
void to_json(Json& j, const AdminCredentials& r);

// Compact JSON texts.
std::string stored_marker_to_json(const StoredMarker& r);
std::string running_process_to_json(const RunningProcess& r);
std::string session_to_json(const Session& r);
std::string admin_credentials_to_json(const AdminCredentials& r);

}  // namespace vexlo::core
