// What the dispatcher knows of a command: its name, whether it answers on the
// calling thread, and how it turns the call's arguments into the body that
// runs. Each family of commands lists its own entries; the dispatcher only
// joins the lists. Internal to the command layer.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace vexlo::commands {

// A body's answer: the result as JSON text ("null" for nothing), or the failure
// (its text and kind).
using BodyResult = std::expected<std::string, core::Error>;
using CommandBody = std::function<BodyResult()>;

// The answer when the body ended by an exception, given the runtime's text
// ("task {} panicked ..."); empty answers that text as it is.
using WrapFailure = std::function<std::string(const std::string& runtime_text)>;

struct Prepared {
    Prepared(CommandBody b, WrapFailure w = {}) : body(std::move(b)), wrap_failure(std::move(w)) {}
    CommandBody body;
    WrapFailure wrap_failure;
};

// Reads the arguments in table order; the first failure is the answer and no body runs.
using Prepare = core::Result<Prepared> (*)(const core::AppHandle& app, const ArgReader& args);

enum class Mode { Sync, Async };

struct CommandSpec {
    std::string_view name;
    Mode mode;
    Prepare prepare;
};

inline BodyResult ok_null() { return std::string("null"); }
inline BodyResult ok_json(const core::Json& value) { return core::to_compact(value); }
// A body's failure, or null on success.
inline BodyResult ok_or(const core::Status& r) {
    if (!r) return std::unexpected(r.error());
    return ok_null();
}

// The app-name rule on a platform id from the page: "nome de aplicativo inválido: {}".
inline core::Status check_platform(std::string_view platform) { return core::check_app_name(platform); }

// The text a base-folder failure answers: the system's own, not wrapped in "erro de arquivo".
inline std::string base_dirs_error_text(const core::Error& e) { return core::system_text(e); }

// The prepare step of a command whose only argument is `platform`.
template <BodyResult (*F)(const core::AppHandle&, const std::string&)>
core::Result<Prepared> with_platform(const core::AppHandle& app, const ArgReader& args) {
    auto platform = args.req_string("platform");
    if (!platform) return std::unexpected(platform.error());
    return Prepared{[app, platform = std::move(*platform)]() { return F(app, platform); }};
}

// The prepare step of a command without arguments.
template <BodyResult (*F)(const core::AppHandle&)>
core::Result<Prepared> without_args(const core::AppHandle& app, const ArgReader&) {
    return Prepared{[app]() { return F(app); }};
}

std::span<const CommandSpec> machine_state_commands();
std::span<const CommandSpec> app_settings_commands();
std::span<const CommandSpec> app_control_commands();
std::span<const CommandSpec> session_commands();
std::span<const CommandSpec> admin_db_commands();
std::span<const CommandSpec> install_commands();
std::span<const CommandSpec> device_commands();

}  // namespace vexlo::commands
