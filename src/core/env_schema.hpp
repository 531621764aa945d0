// Which keys of an app's .env the person at the machine may edit from the
// settings dialog, and how the dialog presents each one. Constant data built
// into the program; the kind is presentation only, never checked against values.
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

struct EnvField {
    std::string_view key;
    std::string_view label;
    std::string_view help;
    std::string_view default_value;  // empty when the app has no default
    FieldKind kind = FieldKind::Text;
    std::span<const std::string_view> options;  // for Choice only, in display order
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

std::string_view field_kind_name(FieldKind kind);

// Compact JSON: key, label, help, default, kind, options (choice only), value.
// A list of them converts to a JSON array in list order.
void to_json(Json& j, const AppSettingField& f);
// The compact JSON array answered for an app's settings.
std::string app_settings_to_json(const std::vector<AppSettingField>& fields);

}  // namespace vexlo::core
