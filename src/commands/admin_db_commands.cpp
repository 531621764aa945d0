// can_create_admin and create_admin ask the store server on loopback about its
// first administrator; provision_database and rotate_database_password drive
// the local PostgreSQL instance the store server keeps its data in.
#include <fmt/format.h>

#include <array>

#include "commands/command_table.hpp"
#include "core/launcher_log.hpp"
#include "core/records.hpp"
#include "supervise/app_environment.hpp"
#include "supervise/db_provision.hpp"

namespace vexlo::commands {

namespace {

// Two pairs of command bodies that keep no state of their own and turn each failure into a refusal
// or a plain answer. The administrator pair sends a GET or a POST to the one address built here,
// so the method alone decides between asking and creating. The database pair checks the platform
// id, resolves the paths and leaves the work to the supervise layer. The table at the end ties
// each body to the step that reads its arguments, and admin_db_commands passes that table on.
std::string bootstrap_admin_url(const core::Paths& paths) {
    return fmt::format("{}/auth/bootstrap-admin", supervise::edge_local_url(paths));
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

BodyResult can_create_admin(const core::AppHandle& app) {
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());
    auto client = supervise::edge_http_client();
    if (!client) return std::unexpected(client.error());
    auto answer = client->get(bootstrap_admin_url(*paths));
    // A server that is down and one that answers outside 200 to 299 both give false, not an error.
    // Only a failure to get the paths or the HTTP client reaches the caller as one.
    if (!answer || !is_2xx(answer->status)) return ok_json(core::Json(false));
    auto body = core::body_from_json(answer->body);
    // A body that cannot be read also counts as false.
    return ok_json(core::Json(body ? body->available : false));
}

BodyResult create_admin(const core::AppHandle& app) {
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());
    auto client = supervise::edge_http_client();
    if (!client) return std::unexpected(client.error());
    auto answer = client->post(bootstrap_admin_url(*paths));
    if (!answer) return core::fail_with("O vexlo-edge não respondeu. Ele precisa estar em execução.");
    // Tested before the general status check: 409 is outside 200 to 299 too, and would otherwise
    // be answered with just its number.
    if (answer->status == 409)
        return core::fail_with("Esta instalação já tem usuário. O primeiro administrador só se cria uma vez.");
    if (!is_2xx(answer->status)) return core::fail_with(fmt::format("O vexlo-edge respondeu {}.", answer->status));
    auto credentials = core::admin_credentials_from_json(answer->body);
    if (!credentials) return core::fail_with("Resposta inesperada do vexlo-edge.");
    // The PIN is shown once on screen and never written anywhere.
    (void)core::launcher_log(*paths, fmt::format("create_admin: administrador '{}' criado", credentials->username));
    return ok_json(core::Json(*credentials));
}

BodyResult provision_database(const core::AppHandle& app, const std::string& platform) {
    if (auto ok = check_platform(platform); !ok) return std::unexpected(ok.error());
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());
    // The folders must exist before provisioning starts. Their failure is answered with the
    // system's own text, while the other failures here pass on unchanged.
    if (auto r = paths->ensure_base_dirs(); !r) return core::fail_with(base_dirs_error_text(r.error()));
    if (auto r = supervise::provision_local_database(*paths, platform); !r) return std::unexpected(r.error());
    return ok_null();
}

// Runs the same steps as provision_database except the folder one: it creates no base folders
// itself.
BodyResult rotate_database_password(const core::AppHandle& app, const std::string& platform) {
    if (auto ok = check_platform(platform); !ok) return std::unexpected(ok.error());
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());
    if (auto r = supervise::rotate_local_database_password(*paths, platform); !r) return std::unexpected(r.error());
    return ok_null();
}

// with_platform reads the platform argument before the body exists, so a call without it is
// refused without running anything.
const std::array<CommandSpec, 4> kCommands = {{
    {"create_admin", Mode::Async, without_args<create_admin>},
    {"can_create_admin", Mode::Async, without_args<can_create_admin>},
    {"provision_database", Mode::Async, with_platform<provision_database>},
    {"rotate_database_password", Mode::Async, with_platform<rotate_database_password>},
}};

}  // namespace

// The span views an array with static storage, so it stays valid after the return.
std::span<const CommandSpec> admin_db_commands() { return kCommands; }

}  // namespace vexlo::commands
