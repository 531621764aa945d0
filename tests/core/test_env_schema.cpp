/*
 * Checks which settings each app offers for editing and the JSON that describes them. The first
 * tests query the field table alone; the later ones join it with values read from a .env file and
 * compare the complete JSON text. Field order, labels, help wording and defaults are therefore
 * fixed here, and a change to the table needs the same change in these strings.
 */
#include <gtest/gtest.h>

#include "core/env_file.hpp"
#include "core/env_schema.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

// An unknown platform comes back as an empty list, just like one without fields, so tests for
// unknown names must ask env_schema_fields directly.
std::vector<std::string> keys_of(std::string_view platform) {
    std::vector<std::string> out;
    if (auto fields = env_schema_fields(platform))
        for (const auto& f : *fields) out.emplace_back(f.key);
    return out;
}

// Names match exactly: a capital letter or a trailing space makes an unknown platform.
TEST(EnvSchema, FieldsPerAppInTableOrder) {
    EXPECT_EQ(keys_of("vexlo-connect"), (std::vector<std::string>{"EDGE_URL"}));
    EXPECT_EQ(keys_of("vexlo-edge"), (std::vector<std::string>{"PORT", "NODE_ENV", "TRUST_PROXY"}));
    EXPECT_EQ(keys_of("vexlo-frontman"), (std::vector<std::string>{"EDGE_URL", "PORT"}));
    EXPECT_FALSE(env_schema_fields("vexlo-menu"));
    EXPECT_FALSE(env_schema_fields("Vexlo-edge"));
    EXPECT_FALSE(env_schema_fields("vexlo-edge "));
}

// The answer depends on the pair, not the key alone: EDGE_URL is editable for vexlo-connect but
// not for vexlo-edge. JWT_SECRET is refused although a .env file may hold it.
TEST(EnvSchema, KeyMembership) {
    struct Case {
        const char* platform;
        const char* key;
        bool editable;
    } cases[] = {
        {"vexlo-edge", "PORT", true},        {"vexlo-edge", "TRUST_PROXY", true}, {"vexlo-edge", "node_env", false},
        {"vexlo-edge", "EDGE_URL", false},   {"vexlo-connect", "EDGE_URL", true}, {"vexlo-connect", "PORT", false},
        {"vexlo-frontman", "PORT", true},    {"vexlo-menu", "PORT", false},       {"vexlo-edge", "", false},
        {"vexlo-edge", "JWT_SECRET", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_env_schema_key(c.platform, c.key), c.editable) << c.platform << " " << c.key;
}

// Walks the schema and looks each key up in the file, not the reverse. Keys outside the schema
// thus stay out of the result, and a schema key missing from the file gets an empty value.
std::vector<AppSettingField> settings_of(std::string_view platform, const std::filesystem::path& env) {
    std::vector<AppSettingField> out;
    EnvMap values = env_file_read(env);
    auto fields = env_schema_fields(platform);
    EXPECT_TRUE(fields);
    // A failed expectation does not leave the function, so an unknown platform still needs an
    // empty range to loop over.
    for (const auto& f : fields.value_or(std::span<const EnvField>{})) {
        auto it = values.find(std::string(f.key));
        out.push_back({f, it == values.end() ? "" : it->second});
    }
    return out;
}

// JWT_SECRET is in the file but must not appear in the JSON. The value 9090 is a string even
// though the kind is number, and unset fields show an empty value beside their default instead of
// taking it over.
TEST(EnvSchema, EdgeSettingsJsonWithOptionsOnlyForChoice) {
    test::TempDir dir;
    test::write_file(dir.path() / ".env", "PORT=9090\nJWT_SECRET=s\n");
    EXPECT_EQ(
        app_settings_to_json(settings_of("vexlo-edge", dir.path() / ".env")),
        "[{\"key\":\"PORT\",\"label\":\"Porta\",\"help\":\"Em que porta o app atende nesta máquina. Mudar exige parar e "
        "iniciar de novo.\",\"default\":\"8080\",\"kind\":\"number\",\"value\":\"9090\"},"
        "{\"key\":\"NODE_ENV\",\"label\":\"Ambiente\",\"help\":\"Numa loja em operação, use production.\","
        "\"default\":\"development\",\"kind\":\"choice\",\"options\":[\"development\",\"production\",\"test\"],"
        "\"value\":\"\"},"
        "{\"key\":\"TRUST_PROXY\",\"label\":\"Atrás de proxy\",\"help\":\"Ligue SÓ se houver um proxy à frente que "
        "você controla. Ligado sem proxy, um cliente pode forjar o próprio IP e escapar do limite de "
        "requisições.\",\"default\":\"false\",\"kind\":\"boolean\",\"value\":\"\"}]");
}

// The spaces around the address are gone because the file reader trims values.
TEST(EnvSchema, ConnectAndFrontmanSettingsJson) {
    test::TempDir dir;
    test::write_file(dir.path() / ".env", "EDGE_URL= http://10.0.0.5:8080 \n");
    EXPECT_EQ(app_settings_to_json(settings_of("vexlo-connect", dir.path() / ".env")),
              "[{\"key\":\"EDGE_URL\",\"label\":\"Endereço do edge\",\"help\":\"Onde está o vexlo-edge desta rede. "
              "O connect se anuncia a ele para ser cadastrado no frontman. Mudar exige reiniciar.\",\"default\":\"\","
              "\"kind\":\"text\",\"value\":\"http://10.0.0.5:8080\"}]");
    // A missing file still lists both fields, with empty values.
    EXPECT_EQ(
        app_settings_to_json(settings_of("vexlo-frontman", dir.path() / "missing.env")),
        "[{\"key\":\"EDGE_URL\",\"label\":\"Endereço do vexlo-edge\",\"help\":\"Onde este app procura o edge. É "
        "preenchido sozinho na instalação com o endereço desta máquina na rede. Mexa só se o edge mudou de lugar. "
        "Tem de ser o endereço da REDE e não 127.0.0.1: quem abre a tela é o navegador de outra máquina da loja, e "
        "o loopback só serviria a esta.\",\"default\":\"\",\"kind\":\"text\",\"value\":\"\"},"
        "{\"key\":\"PORT\",\"label\":\"Porta\",\"help\":\"Em que porta o app atende nesta máquina. Mudar exige "
        "parar e iniciar de novo.\",\"default\":\"3000\",\"kind\":\"number\",\"value\":\"\"}]");
    EXPECT_EQ(app_settings_to_json({}), "[]");
}

}  // namespace
}  // namespace vexlo
