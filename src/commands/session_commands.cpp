// session_load, session_save and session_clear: the page's sign-in session in
// the credential store. No log line, no cache, no check of the tokens.
#include <array>

#include "commands/command_table.hpp"
#include "commands/session_store.hpp"

namespace vexlo::commands {

namespace {

BodyResult session_load(const core::AppHandle& app) {
    auto session = read_stored_session(*app.state<SessionStore>());
    if (!session) return std::unexpected(session.error());
    return ok_json(*session ? core::Json(**session) : core::Json(nullptr));
}

BodyResult session_clear(const core::AppHandle& app) {
    return ok_or(delete_stored_session(*app.state<SessionStore>()));
}

core::Result<Prepared> session_save(const core::AppHandle& app, const ArgReader& args) {
    auto session = args.req_session("session");
    if (!session) return std::unexpected(session.error());
    return Prepared{[app, session = std::move(*session)]() -> BodyResult {
        return ok_or(write_stored_session(*app.state<SessionStore>(), session));
    }};
}

const std::array<CommandSpec, 3> kCommands = {{
    {"session_load", Mode::Async, without_args<session_load>},
    {"session_save", Mode::Async, session_save},
    {"session_clear", Mode::Async, without_args<session_clear>},
}};

}  // namespace

std::span<const CommandSpec> session_commands() { return kCommands; }

}  // namespace vexlo::commands
