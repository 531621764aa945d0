// Which keys of an app's .env the person at the machine may edit from the
// settings dialog, and how the dialog presents each one. Constant data built
// into the program. The kind is presentation only; a value is judged only
// where a wrong one would keep the app from starting (a port).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vexlo::core {

enum class FieldKind {
    Text,
    Number,
    Boolean,
    Choice,
};

// What a saved value must be: any text, or a TCP port an app can listen on.
enum class ValueRule {
    Any,
    Port,
};

struct EnvField {
    std::string_view key;
    std::string_view label;
    std::string_view help;
    std::string_view default_value;  // empty when the app has no default
    FieldKind kind = FieldKind::Text;
    std::span<const std::string_view> options;  // for Choice only, in display order
    ValueRule rule = ValueRule::Any;
};

// An EnvField with the value its key has in the app's .env now ("" when absent).
struct AppSettingField {
    EnvField field;
    std::string value;
};

// The app's editable fields in table order, or none for an app outside the
// schema. The platform id is compared exactly.
std::optional<std::span<const EnvField>> env_schema_fields(std::string_view platform);
// True when the app is in the schema and one of its fields has exactly this key.
bool is_env_schema_key(std::string_view platform, std::string_view key);

// The refusal of a value about to be saved (trimmed, not blank) for the app's
// key, or none when it may be saved: a port is a number from 1 to 65535
// ("porta inválida para {}: {} (use um número de 1 a 65535)").
std::optional<std::string> env_schema_value_refusal(std::string_view platform, std::string_view key,
                                                    std::string_view value);

std::string_view field_kind_name(FieldKind kind);

// Compact JSON: key, label, help, default, kind, options (choice only), value.
// A list of them converts to a JSON array in list order.
void to_json(Json& j, const AppSettingField& f);
// The compact JSON array answered for an app's settings.
std::string app_settings_to_json(const std::vector<AppSettingField>& fields);

}  // namespace vexlo::core
