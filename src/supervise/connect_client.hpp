// The launcher's two questions to the connector's own loopback API: is it
// healthy (and busy), and will it shut down cleanly. The connector tells where it
// listens, and with which administrator token, through local-api.json and
// admin.token in its own folder (core::Paths::connect_dir), which the launcher
// only reads. Nothing here
// reports an error: every failure is an absent answer or false, and the callers
// decide what that means (restart, postpone an update, fall back to signals).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/paths.hpp"
#include "core/records.hpp"

namespace vexlo::supervise {

inline constexpr uint16_t kDefaultConnectPort = 5000;

// "http://127.0.0.1:<port>", the port read afresh from the connector's
// local-api.json (5000 unless "port" is an integer from 1 to 65535).
std::string connect_base_url(const core::Paths& paths);

// What GET /health within 3 seconds got: the answer's HTTP status (0 when none
// came) and, for a 2xx answer whose body reads, its Health.
struct HealthAnswer {
    long status = 0;
    std::optional<core::Health> health;
};
HealthAnswer connect_health_answer(const core::Paths& paths);

// GET /health within 3 seconds: the Health of a 2xx answer that reads, else absent.
std::optional<core::Health> connect_health_probe(const core::Paths& paths);

// POST /admin/shutdown with the connector's admin token within 3 seconds: true
// for a 2xx answer. Without a token (or with one that cannot stand in a header)
// nothing is sent. Any local user may listen on a free port, so the token goes
// out only while the port is served by connector_pid (the connector's recorded
// process) alone, and only on a connection whose server end, looked at once it
// is made, is one of that process's sockets; else nothing is sent and the
// caller stops it by signal. The port and the token are read only from a
// connector folder and files of this user's own, never through a link.
bool connect_admin_shutdown(const core::Paths& paths, uint32_t connector_pid);

}  // namespace vexlo::supervise
