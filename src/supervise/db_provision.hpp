// Turns an installed PostgreSQL runtime into the store server's database and
// gives its role new passwords. Every step finds its work done or redoes it the
// same way, so provisioning can run again at any time; each run gives the role
// a fresh password and writes the connection URL into the app's .env.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"

namespace vexlo::supervise {

inline constexpr uint16_t kFirstDatabasePort = 55432;
inline constexpr uint64_t kInitdbTimeoutMs = 600000;

// Creates what is missing of the instance (cluster, configuration), starts it,
// creates or updates the role and the database with a new password, and writes
// DATABASE_URL into the app's .env. Only vexlo-edge uses the local database.
// Returns the instance's port.
[[nodiscard]] core::Result<uint16_t> provision_local_database(const core::Paths& paths, std::string_view app);

// A new role password on a provisioned instance, and the new DATABASE_URL.
[[nodiscard]] core::Status rotate_local_database_password(const core::Paths& paths, std::string_view app);

// 1 to 128 ASCII letters or digits, else "senha fora do alfabeto aceito".
[[nodiscard]] core::Status check_password_alphabet(std::string_view password);

// Creates the cluster with the superuser and its password file.
[[nodiscard]] core::Status run_initdb(const core::Paths& paths);

// Adds "include = 'vexlo.conf'" to postgresql.conf unless a line already holds it.
[[nodiscard]] core::Status ensure_include_line(const std::filesystem::path& database_dir);

// Upserts DATABASE_URL for the role, password and port into apps/<app>/.env.
[[nodiscard]] core::Status write_database_url(const std::filesystem::path& root, std::string_view app, uint16_t port,
                                              std::string_view password);

// The first of 20 ports from start on which a loopback listener can be opened.
[[nodiscard]] core::Result<uint16_t> find_free_port(uint16_t start);

// The texts written by provisioning.
std::string vexlo_conf_text(uint16_t port);
std::string pg_hba_text();
std::string database_url(uint16_t port, std::string_view password);

// SQL scripts run through psql. Both take a password that passed check_password_alphabet.
std::string provisioning_script(std::string_view role, std::string_view password, std::string_view database);
std::string rotation_script(std::string_view role, std::string_view password);

// Put before a script that carries a password: the session stops logging its
// statements, so the password never reaches the server log (also not as the
// text of a failing statement).
inline constexpr std::string_view kQuietSessionPrelude = "SET log_statement = 'none';\n"
                                                         "SET log_min_error_statement = 'panic';\n"
                                                         "SET log_min_duration_statement = -1;\n";

// A text as an SQL string literal: single quotes doubled, within single quotes.
std::string sql_literal(std::string_view text);

}  // namespace vexlo::supervise
