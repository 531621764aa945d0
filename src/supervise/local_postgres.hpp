// The local PostgreSQL instance that the store server keeps its data in: where
// the cluster and its files live, how the launcher runs the PostgreSQL tools,
// and the control of the server through pg_ctl (status, start or reload, stop).
// Nothing here holds state: the cluster on disk and the running server are the
// state, and every call asks them afresh. Creating the cluster and its role is
// db_provision's business.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/process_runner.hpp"

namespace vexlo::supervise {

// Fixed names of the instance.
inline constexpr std::string_view kPgSuperuser = "vexlo_admin";
inline constexpr std::string_view kEdgeRole = "vexlo_edge";
inline constexpr std::string_view kEdgeDatabase = "vexlo";
inline constexpr std::string_view kPsqlDatabase = "postgres";

inline constexpr uint64_t kPgCtlTimeoutMs = 120000;
inline constexpr uint64_t kPsqlTimeoutMs = 120000;

// data/postgres under the root: the cluster.
std::filesystem::path database_dir(const core::Paths& paths);
// secrets/postgres-superuser under the root.
std::filesystem::path superuser_password_file(const core::Paths& paths);
// logs/postgres.log under the root, written by the server.
std::filesystem::path postgres_log_file(const core::Paths& paths);

// runtime/postgres/bin/<name><exe suffix> under the root, as text.
std::string pg_tool_path(const core::Paths& paths, std::string_view name);

// Runs pg_ctl --pgdata=<cluster> <args...>; the exit code is not judged here.
[[nodiscard]] core::Result<core::ProcessOutput> run_pg_ctl(const core::Paths& paths,
                                                           const std::vector<std::string>& args);

// "pg_ctl status" ran and answered 0; a failure to run it counts as not running.
bool local_database_running(const core::Paths& paths);

// Starts the server, or reloads its configuration when it already runs.
[[nodiscard]] core::Status ensure_local_database_running(const core::Paths& paths);

// Stops a running server (fast mode); a server that is not running, or whose
// status cannot be asked, is left as it is and counts as stopped.
[[nodiscard]] core::Status stop_local_database(const core::Paths& paths);

// Runs a script through psql as the superuser against the database "postgres"
// on 127.0.0.1. The password travels in PGPASSWORD only, never on the command line.
[[nodiscard]] core::Status run_psql(const core::Paths& paths, uint16_t port, const std::string& superuser_password,
                                    const std::string& script);

// The port of the first line of vexlo.conf that begins with "port", when it reads.
std::optional<uint16_t> configured_port(const core::Paths& paths);

// The first line of the superuser password file (a CR before its line feed dropped).
[[nodiscard]] core::Result<std::string> read_superuser_password(const core::Paths& paths);

// PG_VERSION exists in the cluster folder (initdb has run).
bool cluster_initialized(const core::Paths& paths);

// A decimal 16-bit number: digits only after at most one leading "+", nothing above 65535.
std::optional<uint16_t> parse_u16_decimal(std::string_view text);

// The text trimmed of ASCII white space at both ends.
std::string_view trim_ascii(std::string_view text);

}  // namespace vexlo::supervise
