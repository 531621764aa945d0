#include "core/records.hpp"

namespace vexlo::core {

StoredMarker read_stored_marker(const JsonDoc& doc, const Json& v) {
    ObjectReader r(doc, v, "StoredMarker");
    StoredMarker m;
    m.pid = r.req_u32("pid");
    m.startedAt = r.req_string("startedAt");
    m.startTicks = r.opt_u64("startTicks");
    m.bootId = r.opt_string("bootId");
    return m;
}

Session read_session(const JsonDoc& doc, const Json& v) {
    ObjectReader r(doc, v, "Session");
    Session s;
    s.accessToken = r.req_string("accessToken");
    s.refreshToken = r.req_string("refreshToken");
    return s;
}

LaunchManifest read_launch_manifest(const JsonDoc& doc, const Json& v) {
    ObjectReader r(doc, v, "LaunchManifest");
    LaunchManifest m;
    m.command = r.req_string("command");
    m.args = r.string_list_or("args");
    return m;
}

Health read_health(const JsonDoc& doc, const Json& v) {
    ObjectReader r(doc, v, "Health");
    Health h;
    h.status = r.req_string("status");
    h.version = r.string_or("version", "");
    h.busy = r.bool_or("busy", false);
    return h;
}

Body read_body(const JsonDoc& doc, const Json& v) {
    ObjectReader r(doc, v, "Body");
    return Body{r.req_bool("available")};
}

AdminCredentials read_admin_credentials(const JsonDoc& doc, const Json& v) {
    ObjectReader r(doc, v, "AdminCredentials");
    AdminCredentials a;
    a.username = r.req_string("username");
    a.pin = r.req_string("pin");
    return a;
}

Ensure read_ensure(const JsonDoc& doc, const Json& v) {
    ObjectReader r(doc, v, "Ensure");
    Ensure e;
    e.package = r.req_string("package");
    e.target = r.req_string("target");
    return e;
}

Result<StoredMarker> stored_marker_from_json(std::string_view text) { return read_record(text, read_stored_marker); }
Result<Session> session_from_json(std::string_view text) { return read_record(text, read_session); }
Result<Session> session_from_value(const Json& value) { return read_record_value(value, read_session); }
Result<LaunchManifest> launch_manifest_from_json(std::string_view bytes) {
    return read_record(bytes, read_launch_manifest);
}
Result<Health> health_from_json(std::string_view bytes) { return read_record(bytes, read_health); }
Result<Body> body_from_json(std::string_view bytes) { return read_record(bytes, read_body); }
Result<AdminCredentials> admin_credentials_from_json(std::string_view bytes) {
    return read_record(bytes, read_admin_credentials);
}
Result<Ensure> ensure_from_json(std::string_view bytes) { return read_record(bytes, read_ensure); }

void to_json(Json& j, const StoredMarker& r) {
    j = Json::object();
    j["pid"] = r.pid;
    j["startedAt"] = r.startedAt;
    // Left out when unknown: such a record reads as one of the two-key form.
    if (r.startTicks) j["startTicks"] = *r.startTicks;
    if (r.bootId) j["bootId"] = *r.bootId;
}

void to_json(Json& j, const RunningProcess& r) {
    j = Json::object();
    j["pid"] = r.pid;
    j["startedAt"] = r.startedAt;
    j["url"] = json_opt(r.url);
}

void to_json(Json& j, const Session& r) {
    j = Json::object();
    j["accessToken"] = r.accessToken;
    j["refreshToken"] = r.refreshToken;
}

void to_json(Json& j, const AdminCredentials& r) {
    j = Json::object();
    j["username"] = r.username;
    j["pin"] = r.pin;
}

std::string stored_marker_to_json(const StoredMarker& r) { return to_compact(Json(r)); }
std::string running_process_to_json(const RunningProcess& r) { return to_compact(Json(r)); }
std::string session_to_json(const Session& r) { return to_compact(Json(r)); }
std::string admin_credentials_to_json(const AdminCredentials& r) { return to_compact(Json(r)); }

}  // namespace vexlo::core
