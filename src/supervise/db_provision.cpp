/*
 * Sets up the PostgreSQL instance on this machine for the one app that uses it, and gives that app
 * its connection URL through its env file. provision_local_database runs in a fixed order: checks,
 * folders, superuser password, cluster, port, configuration, server start, SQL script and last the
 * URL. It can be run again on a finished instance: cluster, superuser password and port are kept,
 * while configuration and role password are written anew. rotate_local_database_password repeats
 * just the last part, a new role password in the server and then in the env file.
 */
#include "supervise/db_provision.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/env_file.hpp"
#include "core/fs_util.hpp"
#include "core/hex.hpp"
#include "core/runtime_table.hpp"
#include "platform/file.hpp"
#include "platform/socket.hpp"
#include "supervise/local_postgres.hpp"

namespace vexlo::supervise {

namespace fs = std::filesystem;

namespace {

// The one app id that only_edge lets through; both public entry points check it before they do
// anything else.
constexpr std::string_view kEdgeApp = "vexlo-edge";

core::Status io_status(std::error_code ec) {
    if (ec) return core::fail(core::Error::io(ec));
    return {};
}

// A folder that already exists is no error here, so a repeated run passes.
core::Status create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return io_status(ec);
}

// The secrets folder holds passwords: readable by its owner only when it is made here.
core::Status create_secrets_dir(const fs::path& dir) {
    std::error_code ec;
    bool made = fs::create_directories(dir, ec);
    if (ec) return core::fail(core::Error::io(ec));
    // Applies to the last folder of the path alone; parents created on the way keep their default
    // permissions, and a folder that was already there keeps the ones it has.
    if (made) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return io_status(ec);
}

core::Status only_edge(std::string_view step, std::string_view app) {
    if (app != kEdgeApp)
        return core::fail(core::Error::step_failed(std::string(step), fmt::format("{} não usa o banco local", app)));
    return {};
}

// The alphabet check keeps the promise database_url depends on: the password goes into the URL
// without any escaping.
core::Result<std::string> new_password() {
    std::string password = core::random_hex(32);
    if (auto ok = check_password_alphabet(password); !ok) return core::fail(std::move(ok.error()));
    return password;
}

// The superuser password of the instance. A new one is written only together
// with a new cluster: re-keying an existing cluster would lock the launcher out.
core::Result<std::string> ensure_superuser_password(const core::Paths& paths) {
    const fs::path file = superuser_password_file(paths);
    std::error_code ec;
    // symlink_status does not follow links, so even a link to nothing counts as present and goes
    // to the read instead of being replaced by a new password.
    auto st = fs::symlink_status(file, ec);
    if (!ec && fs::exists(st)) return read_superuser_password(paths);
    if (cluster_initialized(paths))
        return core::fail(core::Error::step_failed(
            "provision_database",
            fmt::format("o banco local em {} já existe, mas {} não foi encontrado; o cluster não será recriado",
                        database_dir(paths).string(), file.string())));
    auto password = new_password();
    if (!password) return password;
    // exclusive lets just one of two simultaneous runs create the file, so both end up with the
    // same password. The file is written before the cluster exists; a run that stops in between
    // leaves a password that the next run reads and passes to initdb.
    ec = platform::write_file(file, *password, {.owner_only = true, .exclusive = true, .sync = true});
    // Another provisioning wrote it first: use that one.
    if (ec == std::errc::file_exists) return read_superuser_password(paths);
    if (ec) return core::fail(core::Error::io(ec));
    return password;
}

// The server's configuration is replaced whole, so a server that starts meanwhile does not read
// half a file.
core::Status write_config_file(const fs::path& path, std::string_view text) {
    return core::write_file_atomic(path, text);
}

}  // namespace

// Accepts 1 to 128 ASCII letters and digits. That leaves out the characters with a meaning in a
// URL or an SQL literal: "a@b", for example, would move the point where the host begins. The
// ranges are spelled out so that the locale has no say.
core::Status check_password_alphabet(std::string_view password) {
    bool ok = !password.empty() && password.size() <= 128;
    for (char c : password) {
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    }
    if (!ok) return core::fail(core::Error::step_failed("provision_database", "senha fora do alfabeto aceito"));
    return {};
}

// Quotes text as an SQL string by doubling each single quote: it's becomes 'it''s'. Backslashes
// pass unchanged, which is right under PostgreSQL's default standard_conforming_strings.
std::string sql_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

// password_encryption decides how a password is stored when it is set, and pg_hba_text admits
// SCRAM logins only. The setting must therefore be in force before the script sets the role's
// password, or that login would be refused.
std::string vexlo_conf_text(uint16_t port) {
    return fmt::format("listen_addresses = '127.0.0.1'\n"
                       "port = {}\n"
                       "unix_socket_directories = ''\n"
                       "password_encryption = 'scram-sha-256'\n",
                       port);
}

// PostgreSQL uses the first line that matches and refuses a connection that matches none, so these
// two lines admit loopback clients with a password and nobody else. The superuser is no exception,
// which is why run_psql is given its password.
std::string pg_hba_text() {
    return "host    all   all   127.0.0.1/32    scram-sha-256\n"
           "host    all   all   ::1/128         scram-sha-256\n";
}

std::string database_url(uint16_t port, std::string_view password) {
    return fmt::format("postgresql://{}:{}@127.0.0.1:{}/{}", kEdgeRole, password, port, kEdgeDatabase);
}

// role and database are the instance's fixed names (plain lowercase identifiers),
// so they stand unquoted where an identifier goes; where they are compared as
// values, and for the password, they are written as literals.
std::string provisioning_script(std::string_view role, std::string_view password, std::string_view database) {
    std::string s;
    // CREATE ROLE has no IF NOT EXISTS form, so a DO block tests the catalogue first and a second
    // run passes over an existing role.
    s += "DO $$\n";
    s += "BEGIN\n";
    s += fmt::format("IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = {}) THEN\n", sql_literal(role));
    s += fmt::format("EXECUTE {};\n", sql_literal(fmt::format("CREATE ROLE {} LOGIN", role)));
    s += "END IF;\n";
    s += "END\n";
    s += "$$;\n";
    // Runs for a new and an existing role alike, so each run sets the password and puts the role's
    // rights back to this list.
    s += fmt::format("ALTER ROLE {} WITH LOGIN CREATEDB NOSUPERUSER NOCREATEROLE NOREPLICATION PASSWORD {};\n", role,
                     sql_literal(password));
    // CREATE DATABASE cannot run inside a transaction or a DO block. The SELECT therefore produces
    // the statement as text and psql's \gexec runs it; if the database exists, the SELECT returns
    // no row and nothing runs. This ties the script to psql, outside a single transaction.
    s += fmt::format("SELECT {}\n", sql_literal(fmt::format("CREATE DATABASE {} OWNER {}", database, role)));
    s += fmt::format("WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = {})\\gexec\n", sql_literal(database));
    // Matters for a database that was already there, perhaps with another owner; for a new one it
    // changes nothing.
    s += fmt::format("ALTER DATABASE {} OWNER TO {};\n", database, role);
    // PostgreSQL lets every role connect to a new database by default. Afterwards the owner and
    // superusers still can, others only with a grant of their own.
    s += fmt::format("REVOKE CONNECT ON DATABASE {} FROM PUBLIC;\n", database);
    return s;
}

std::string rotation_script(std::string_view role, std::string_view password) {
    return fmt::format("ALTER ROLE {} WITH PASSWORD {};\n", role, sql_literal(password));
}

// Creates the cluster. The superuser password is passed as a file name, so it does not show in the
// process's argument list, and the file must exist before this call.
core::Status run_initdb(const core::Paths& paths) {
    std::vector<std::string> args = {
        fmt::format("--pgdata={}", database_dir(paths).string()),
        fmt::format("--username={}", kPgSuperuser),
        fmt::format("--pwfile={}", superuser_password_file(paths).string()),
        "--auth-local=scram-sha-256",
        "--auth-host=scram-sha-256",
        "--encoding=UTF8",
        "--locale-provider=builtin",
        "--builtin-locale=C.UTF-8",
    };
    core::ProcessOptions options;
    // initdb takes locale settings not named in its arguments from the environment; C makes them
    // the same on each machine.
    options.env = {{"LC_ALL", "C"}};
    auto out = core::run_process(pg_tool_path(paths, "initdb"), args, options, kInitdbTimeoutMs);
    if (!out) return core::fail(std::move(out.error()));
    auto ok = core::ensure_process_success("initdb", std::move(*out));
    if (!ok) return core::fail(std::move(ok.error()));
    return {};
}

core::Status ensure_include_line(const fs::path& dir) {
    const fs::path conf = dir / "postgresql.conf";
    auto text = core::read_text_file(conf);
    if (!text) return core::fail(core::Error::io(text.error()));
    // Relative, so the cluster folder can move without breaking its configuration.
    const std::string wanted = "include = 'vexlo.conf'";
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // The whole trimmed line must match, so a commented-out include does not count. On a last
        // line without a newline nl is npos, and substr then takes all that remains.
        if (trim_ascii(rest.substr(0, nl)) == wanted) return {};
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    // Appended at the end because the last value of a setting wins in postgresql.conf, so
    // vexlo.conf overrides what stands above it. The newline in front keeps the line apart from a
    // last line that has no line end.
    return write_config_file(conf, *text + "\n" + wanted + "\n");
}

core::Status write_database_url(const fs::path& root, std::string_view app, uint16_t port, std::string_view password) {
    core::Paths paths{root};
    return core::env_file_upsert(paths.env_file(app), core::EnvMap{{"DATABASE_URL", database_url(port, password)}});
}

core::Result<uint16_t> find_free_port(uint16_t start) {
    // Twenty ports at most, cut off at 65535: start 5000 tries 5000 to 5019, start 65530 only six.
    // The 32-bit counter lets the loop end after 65535, where a 16-bit one would wrap to 0.
    const uint32_t last = std::min<uint32_t>(uint32_t{start} + 19, 65535);
    for (uint32_t port = start; port <= last; ++port) {
        auto listener = platform::listen_loopback(static_cast<uint16_t>(port));
        if (listener) return static_cast<uint16_t>(port);  // closed as it goes out of scope
    }
    return core::fail(
        core::Error::step_failed("initdb", fmt::format("nenhuma porta livre entre {} e {}", start, last)));
}

core::Result<uint16_t> provision_local_database(const core::Paths& paths, std::string_view app) {
    if (auto ok = only_edge("provision_database", app); !ok) return core::fail(std::move(ok.error()));
    // The role's password changes only when the file that receives it can be read and rewritten.
    if (auto ok = core::env_file_check_readable(paths.env_file(app)); !ok) return core::fail(std::move(ok.error()));
    if (!core::runtime_installed(paths, core::postgres_runtime()))
        return core::fail(
            core::Error::step_failed("provision_database", "o banco de dados ainda não foi instalado nesta máquina"));

    if (auto ok = create_secrets_dir(paths.root / "secrets"); !ok) return core::fail(std::move(ok.error()));
    // Only the parent is made; initdb creates the cluster folder itself.
    if (auto ok = create_dirs(database_dir(paths).parent_path()); !ok) return core::fail(std::move(ok.error()));
    if (auto ok = create_dirs(paths.root / "logs"); !ok) return core::fail(std::move(ok.error()));

    auto superuser = ensure_superuser_password(paths);
    if (!superuser) return core::fail(std::move(superuser.error()));

    if (!cluster_initialized(paths)) {
        if (auto ok = run_initdb(paths); !ok) return core::fail(std::move(ok.error()));
    }

    uint16_t port = 0;
    // A configured port is kept without probing it. On a repeated run this instance's own server
    // may be holding it, so a search would call it taken and move to another port.
    if (auto configured = configured_port(paths)) {
        port = *configured;
    } else {
        auto found = find_free_port(kFirstDatabasePort);
        if (!found) return core::fail(std::move(found.error()));
        port = *found;
    }

    const fs::path dir = database_dir(paths);
    // Written before the include line that names it: PostgreSQL refuses to start when an included
    // file is missing, so a run that stops between the two leaves a usable configuration.
    if (auto ok = write_config_file(dir / "vexlo.conf", vexlo_conf_text(port)); !ok)
        return core::fail(std::move(ok.error()));
    if (auto ok = ensure_include_line(dir); !ok) return core::fail(std::move(ok.error()));
    // Replaces the file initdb made, along with any later edits to it.
    if (auto ok = write_config_file(dir / "pg_hba.conf", pg_hba_text()); !ok) return core::fail(std::move(ok.error()));

    if (auto ok = ensure_local_database_running(paths); !ok) return core::fail(std::move(ok.error()));

    auto role_password = new_password();
    if (!role_password) return core::fail(std::move(role_password.error()));
    const std::string script =
        std::string(kQuietSessionPrelude) + provisioning_script(kEdgeRole, *role_password, kEdgeDatabase);
    if (auto ok = run_psql(paths, port, *superuser, script); !ok) return core::fail(std::move(ok.error()));

    // Comes last, when the server has accepted the password. If this write fails, the role has the
    // new password while the file still holds the old URL; another run sets both again.
    if (auto ok = write_database_url(paths.root, app, port, *role_password); !ok)
        return core::fail(std::move(ok.error()));
    return port;
}

core::Status rotate_local_database_password(const core::Paths& paths, std::string_view app) {
    if (auto ok = only_edge("rotate_database_password", app); !ok) return ok;
    if (auto ok = core::env_file_check_readable(paths.env_file(app)); !ok) return ok;
    auto port = configured_port(paths);
    // Rotation creates nothing: without a configured port there is no instance to work on. All
    // that can fail beforehand, up to starting the server, comes before run_psql, so such a
    // failure leaves the old password in use.
    if (!port)
        return core::fail(core::Error::step_failed("rotate_database_password", "instância local não provisionada"));
    auto superuser = read_superuser_password(paths);
    if (!superuser) return core::fail(std::move(superuser.error()));
    auto role_password = new_password();
    if (!role_password) return core::fail(std::move(role_password.error()));
    if (auto ok = ensure_local_database_running(paths); !ok) return ok;
    const std::string script = std::string(kQuietSessionPrelude) + rotation_script(kEdgeRole, *role_password);
    if (auto ok = run_psql(paths, *port, *superuser, script); !ok) return ok;
    return write_database_url(paths.root, app, *port, *role_password);
}

}  // namespace vexlo::supervise
