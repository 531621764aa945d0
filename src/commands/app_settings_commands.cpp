// app_settings and save_app_settings: the few .env keys of an app that the
// settings dialog may edit, read and written through the one .env editor.
#include <fmt/format.h>

#include <array>

#include "commands/command_table.hpp"
#include "core/env_file.hpp"
#include "core/env_schema.hpp"
#include "core/launcher_log.hpp"
#include "core/paths.hpp"

namespace vexlo::commands {

namespace fs = std::filesystem;

namespace {

core::Result<Prepared> app_settings(const core::AppHandle& app, const ArgReader& args) {
    auto platform = args.req_string("platform");
    if (!platform) return std::unexpected(platform.error());
    return Prepared{[app, platform = std::move(*platform)]() -> BodyResult {
        if (auto ok = check_platform(platform); !ok) return std::unexpected(ok.error());
        auto schema = core::env_schema_fields(platform);
        if (!schema) return ok_json(core::Json::array());
        auto paths = app.paths();
        if (!paths) return std::unexpected(paths.error());
        const core::EnvMap current = core::env_file_read(paths->env_file(platform));
        std::vector<core::AppSettingField> fields;
        for (const core::EnvField& f : *schema) {
            auto it = current.find(std::string(f.key));
            fields.push_back(core::AppSettingField{f, it == current.end() ? std::string() : it->second});
        }
        return core::app_settings_to_json(fields);
    }};
}

BodyResult save_app_settings_body(const core::AppHandle& app, const std::string& platform, const core::EnvMap& values) {
    if (auto ok = check_platform(platform); !ok) return std::unexpected(ok.error());
    // Every key is judged before anything is written, so a refused save changes nothing.
    for (const auto& [key, value] : values)
        if (!core::is_env_schema_key(platform, key))
            return core::fail_with(fmt::format("{} não é configurável em {}", key, platform));
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());

    core::EnvMap writes;
    std::vector<std::string> removals;
    for (const auto& [key, value] : values) {
        std::string trimmed = core::trim_unicode_whitespace(value);
        if (trimmed.empty()) removals.push_back(key);
        else writes.emplace(key, std::move(trimmed));
    }
    // A value that would cut its line is the user's input refused, not a
    // failure of the file: it is answered before anything is written.
    for (const auto& [key, value] : writes)
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return core::fail_with(fmt::format("valor inválido para {}: quebra de linha ou caractere nulo", key));
    // An app told to listen on a port that cannot exist does not start.
    for (const auto& [key, value] : writes)
        if (auto refusal = core::env_schema_value_refusal(platform, key, value)) return core::fail_with(*refusal);
    const fs::path env = paths->env_file(platform);
    if (!writes.empty()) {
        if (auto r = core::env_file_upsert(env, writes); !r) return std::unexpected(r.error());
    }
    if (!removals.empty()) {
        if (auto r = core::env_file_remove_keys(env, removals); !r) return std::unexpected(r.error());
    }
    (void)core::launcher_log(*paths, fmt::format("save_app_settings {} — configuração gravada", platform));
    return ok_null();
}

core::Result<Prepared> save_app_settings(const core::AppHandle& app, const ArgReader& args) {
    auto platform = args.req_string("platform");
    if (!platform) return std::unexpected(platform.error());
    auto values = args.req_string_map("values");
    if (!values) return std::unexpected(values.error());
    return Prepared{[app, platform = std::move(*platform), values = std::move(*values)]() {
        return save_app_settings_body(app, platform, values);
    }};
}

const std::array<CommandSpec, 2> kCommands = {{
    {"app_settings", Mode::Async, app_settings},
    {"save_app_settings", Mode::Async, save_app_settings},
}};

}  // namespace

std::span<const CommandSpec> app_settings_commands() { return kCommands; }

}  // namespace vexlo::commands
