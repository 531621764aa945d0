/*
 * Holds the constant tables of editable settings for three apps, answers questions about them and
 * turns filled-in fields into JSON. env_schema_fields picks the table for a platform id, and both
 * the key check and the value check start from it. The value check returns none for an unknown app
 * or key as well as for an acceptable value, so it does not tell whether a key may be edited;
 * is_env_schema_key does that.
 */
#include "core/env_schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vexlo::core {

namespace {

constexpr std::string_view kRestartPortHelp =
    "Em que porta o app atende nesta máquina. Mudar exige parar e iniciar de novo.";

// EnvField keeps only a span of its options, so the list needs static storage like this.
constexpr std::array<std::string_view, 3> kNodeEnvOptions = {"development", "production", "test"};

// Entries are filled by position: key, label, help, default, kind, options, rule. An omitted rule
// is ValueRule::Any. The array size is written by hand and must match the entries, as a larger one
// would add blank fields.
const std::array<EnvField, 1> kConnectFields = {
    EnvField{"EDGE_URL",
             "Endereço do edge",
             "Onde está o vexlo-edge desta rede. O connect se anuncia a ele para ser cadastrado no frontman. "
             "Mudar exige reiniciar.",
             "",
             FieldKind::Text,
             {}},
};

// PORT spells out its empty options only to reach the rule that follows them.
const std::array<EnvField, 3> kEdgeFields = {
    EnvField{"PORT", "Porta", kRestartPortHelp, "8080", FieldKind::Number, {}, ValueRule::Port},
    EnvField{"NODE_ENV", "Ambiente", "Numa loja em operação, use production.", "development", FieldKind::Choice,
             kNodeEnvOptions},
    EnvField{"TRUST_PROXY",
             "Atrás de proxy",
             "Ligue SÓ se houver um proxy à frente que você controla. Ligado sem proxy, um cliente pode forjar o "
             "próprio IP e escapar do limite de requisições.",
             "false",
             FieldKind::Boolean,
             {}},
};

const std::array<EnvField, 2> kFrontmanFields = {
    EnvField{"EDGE_URL",
             "Endereço do vexlo-edge",
             "Onde este app procura o edge. É preenchido sozinho na instalação com o endereço desta máquina na "
             "rede. Mexa só se o edge mudou de lugar. Tem de ser o endereço da REDE e não 127.0.0.1: quem abre a "
             "tela é o navegador de outra máquina da loja, e o loopback só serviria a esta.",
             "",
             FieldKind::Text,
             {}},
    EnvField{"PORT", "Porta", kRestartPortHelp, "3000", FieldKind::Number, {}, ValueRule::Port},
};

}  // namespace

// The spans refer to static tables, so callers may keep them after the call.
std::optional<std::span<const EnvField>> env_schema_fields(std::string_view platform) {
    if (platform == "vexlo-connect") return std::span<const EnvField>(kConnectFields);
    if (platform == "vexlo-edge") return std::span<const EnvField>(kEdgeFields);
    if (platform == "vexlo-frontman") return std::span<const EnvField>(kFrontmanFields);
    return std::nullopt;
}

bool is_env_schema_key(std::string_view platform, std::string_view key) {
    auto fields = env_schema_fields(platform);
    if (!fields) return false;
    for (const auto& f : *fields)
        if (f.key == key) return true;
    return false;
}

namespace {

// Digits only, at most five of them, from 1 to 65535.
bool is_port_text(std::string_view value) {
    // Five characters at most keep the sum below within 99999, so it cannot overflow.
    if (value.empty() || value.size() > 5) return false;
    if (!std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) return false;
    unsigned number = 0;
    // "8080" grows as 8, 80, 808, 8080. "70000" passes the length and digit tests but fails the
    // range, as does "0"; leading zeros are accepted, so "00080" counts as 80.
    for (char c : value) number = number * 10 + static_cast<unsigned>(c - '0');
    return number >= 1 && number <= 65535;
}

}  // namespace

std::optional<std::string> env_schema_value_refusal(std::string_view platform, std::string_view key,
                                                    std::string_view value) {
    auto fields = env_schema_fields(platform);
    if (!fields) return std::nullopt;
    for (const auto& f : *fields) {
        // Fields without the port rule are skipped, so any text for NODE_ENV gives no refusal,
        // while "abc" for PORT does.
        if (f.key != key || f.rule != ValueRule::Port) continue;
        if (!is_port_text(value))
            return fmt::format("porta inválida para {}: {} (use um número de 1 a 65535)", key, value);
    }
    return std::nullopt;
}

std::string_view field_kind_name(FieldKind kind) {
    switch (kind) {
        case FieldKind::Text: return "text";
        case FieldKind::Number: return "number";
        case FieldKind::Boolean: return "boolean";
        case FieldKind::Choice: return "choice";
    }
    // Reached only by a value outside the enumerators, which is then shown as plain text.
    return "text";
}

void to_json(Json& j, const AppSettingField& f) {
    j = Json::object();
    j["key"] = f.field.key;
    j["label"] = f.field.label;
    j["help"] = f.field.help;
    j["default"] = f.field.default_value;
    j["kind"] = field_kind_name(f.field.kind);
    // Other kinds get no "options" key at all, so a reader must not expect an empty array there.
    if (f.field.kind == FieldKind::Choice) {
        Json options = Json::array();
        for (auto o : f.field.options) options.push_back(o);
        j["options"] = std::move(options);
    }
    // An empty value is sent as it is; the default travels beside it and is not filled in here.
    j["value"] = f.value;
}

// Json(fields) converts each element through to_json above.
std::string app_settings_to_json(const std::vector<AppSettingField>& fields) { return to_compact(Json(fields)); }

}  // namespace vexlo::core
