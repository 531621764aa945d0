// app_settings and save_app_settings over a real .env file.
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::core;

using AppSettingsTest = CommandTest;

// Runs the two settings commands on the .env files of the fixture's data folder and compares whole
// answers, whole files and log messages. The first test writes a file and reads its values back
// through the schema. The second puts the same file and an empty log in place before each save, so
// a refused save shows as an unchanged file and no message. The third saves for an app whose file
// has not been written yet.
TEST_F(AppSettingsTest, DescribesTheSchemaWithTheCurrentValues) {
    // Answers are compared as text, so the order of the fields and the spacing count too. The
    // %PORT% mark is where a case's PORT value goes; the other two values stay empty because no
    // case writes them.
    const std::string edge_fields =
        R"([{"key":"PORT","label":"Porta","help":"Em que porta o app atende nesta máquina. Mudar exige parar e iniciar de novo.","default":"8080","kind":"number","value":"%PORT%"},)"
        R"({"key":"NODE_ENV","label":"Ambiente","help":"Numa loja em operação, use production.","default":"development","kind":"choice","options":["development","production","test"],"value":""},)"
        R"({"key":"TRUST_PROXY","label":"Atrás de proxy","help":"Ligue SÓ se houver um proxy à frente que você controla. Ligado sem proxy, um cliente pode forjar o próprio IP e escapar do limite de requisições.","default":"false","kind":"boolean","value":""}])";
    // Works on a copy, so the template keeps its mark for the next case. The 6 is the length of
    // %PORT%. The value lands inside JSON text, so quotes in it must come already escaped.
    auto with_port = [&](const std::string& port) {
        std::string s = edge_fields;
        s.replace(s.find("%PORT%"), 6, port);
        return s;
    };
    struct Case {
        const char* name;
        std::string env;  // written first unless empty
        std::string platform;
        Answer expected;
    } cases[] = {
        {"no .env", "", "vexlo-edge", ok(with_port(""))},
        {"value trimmed, quotes kept", "PORT =  \"9000\" \nport=1\n", "vexlo-edge", ok(with_port(R"(\"9000\")"))},
        {"app without a schema", "", "vexlo-menu", ok("[]")},
        {"capital letters", "", "Vexlo-Edge", err("nome de aplicativo inválido: Vexlo-Edge")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file written here stays for the later cases, so the case without a .env has to run
        // first. The written text has spaces around "9000" and a second key port=1: the spaces go,
        // the quotes stay, and the lower-case key does not replace PORT.
        if (!c.env.empty()) write_file(data.root() / "apps" / "vexlo-edge" / ".env", c.env);
        EXPECT_EQ(call("app_settings", Json{{"platform", c.platform}}.dump()), c.expected);
    }
    const std::string connect = call("app_settings", R"({"platform":"vexlo-connect"})").body;
    EXPECT_EQ(Json::parse(connect).size(), 1u);
    EXPECT_EQ(Json::parse(connect)[0]["label"], "Endereço do edge");
    // The two settings are PORT and EDGE_URL: the last test saves both for this app, and a key
    // outside the schema would be refused.
    EXPECT_EQ(Json::parse(call("app_settings", R"({"platform":"vexlo-frontman"})").body).size(), 2u);
}

TEST_F(AppSettingsTest, SavesTrimmedValuesRemovesBlankOnesAndRefusesUnknownKeys) {
    // This is the file of vexlo-edge even in the cases that save for another app, which must leave
    // it alone.
    const fs::path env = data.root() / "apps" / "vexlo-edge" / ".env";
    // The comment and DATABASE_URL are not in the schema and must survive each save. PORT and
    // NODE_ENV are there to be replaced or removed, while TRUST_PROXY is absent, so saving it
    // appends a line.
    const std::string original = "# edge\nDATABASE_URL=postgresql://x\nPORT=8080\nNODE_ENV=development\n";
    const std::string log_ok = "save_app_settings vexlo-edge — configuração gravada";
    struct Case {
        const char* name;
        std::string platform;
        std::string values;
        Answer expected;
        // The full text, so untouched lines and their order are checked along with the changed
        // value.
        std::string env_after;
        std::vector<std::string> log;
    } cases[] = {
        {"trimmed value replaces the line",
         "vexlo-edge",
         R"({"PORT":"  8081 \t"})",
         ok("null"),
         "# edge\nDATABASE_URL=postgresql://x\nPORT=8081\nNODE_ENV=development\n",
         {log_ok}},
        {"blank value removes the line",
         "vexlo-edge",
         R"({"PORT":"   "})",
         ok("null"),
         "# edge\nDATABASE_URL=postgresql://x\nNODE_ENV=development\n",
         {log_ok}},
        {"new key appended, blank one removed",
         "vexlo-edge",
         R"({"TRUST_PROXY":"true","NODE_ENV":""})",
         ok("null"),
         "# edge\nDATABASE_URL=postgresql://x\nPORT=8080\nTRUST_PROXY=true\n",
         {log_ok}},
        {"unknown key refuses everything",
         "vexlo-edge",
         R"({"PORT":"1","FOO":"x"})",
         err("FOO não é configurável em vexlo-edge"),
         original,
         {}},
        {"another case is another key",
         "vexlo-edge",
         R"({"port":"1"})",
         err("port não é configurável em vexlo-edge"),
         original,
         {}},
        {"a choice is not checked against its options",
         "vexlo-edge",
         R"({"NODE_ENV":"staging"})",
         ok("null"),
         "# edge\nDATABASE_URL=postgresql://x\nPORT=8080\nNODE_ENV=staging\n",
         {log_ok}},
        {"the highest port",
         "vexlo-edge",
         R"({"PORT":"65535"})",
         ok("null"),
         "# edge\nDATABASE_URL=postgresql://x\nPORT=65535\nNODE_ENV=development\n",
         {log_ok}},
        {"the lowest port, leading zeros kept",
         "vexlo-edge",
         R"({"PORT":"00001"})",
         ok("null"),
         "# edge\nDATABASE_URL=postgresql://x\nPORT=00001\nNODE_ENV=development\n",
         {log_ok}},
        {"a port above 65535 refuses every value",
         "vexlo-edge",
         R"({"PORT":"125125","NODE_ENV":"production"})",
         err("porta inválida para PORT: 125125 (use um número de 1 a 65535)"),
         original,
         {}},
        {"port 0",
         "vexlo-edge",
         R"({"PORT":"0"})",
         err("porta inválida para PORT: 0 (use um número de 1 a 65535)"),
         original,
         {}},
        {"a port that is no number",
         "vexlo-edge",
         R"({"PORT":"abc"})",
         err("porta inválida para PORT: abc (use um número de 1 a 65535)"),
         original,
         {}},
        {"a port with a sign",
         "vexlo-edge",
         R"({"PORT":"+80"})",
         err("porta inválida para PORT: +80 (use um número de 1 a 65535)"),
         original,
         {}},
        {"a port with six digits",
         "vexlo-edge",
         R"({"PORT":"000080"})",
         err("porta inválida para PORT: 000080 (use um número de 1 a 65535)"),
         original,
         {}},
        {"the web app's port too",
         "vexlo-frontman",
         R"({"PORT":"70000"})",
         err("porta inválida para PORT: 70000 (use um número de 1 a 65535)"),
         original,
         {}},
        {"line break refused",
         "vexlo-edge",
         R"({"PORT":"1\nEVIL=1"})",
         err("valor inválido para PORT: quebra de linha ou caractere nulo"),
         original,
         {}},
        {"a carriage return refuses the other values too",
         "vexlo-edge",
         R"({"PORT":"8081","NODE_ENV":"a\rb"})",
         err("valor inválido para NODE_ENV: quebra de linha ou caractere nulo"),
         original,
         {}},
        {"a NUL refused",
         "vexlo-edge",
         R"({"TRUST_PROXY":"true\u0000"})",
         err("valor inválido para TRUST_PROXY: quebra de linha ou caractere nulo"),
         original,
         {}},
        {"bad app name", "-edge", R"({})", err("nome de aplicativo inválido: -edge"), original, {}},
        {"no schema, empty object still logs",
         "vexlo-menu",
         R"({})",
         ok("null"),
         original,
         {"save_app_settings vexlo-menu — configuração gravada"}},
        {"no schema, any key refused",
         "vexlo-menu",
         R"({"PORT":"1"})",
         err("PORT não é configurável em vexlo-menu"),
         original,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(env, original);
        // Messages of the previous case would otherwise be counted for this one. Removing a log
        // that does not exist is no error.
        fs::remove(data.root() / "logs" / "launcher.log");
        // The values are joined in as JSON text, so escapes reach the command undecoded. In
        // "1\nEVIL=1" the command's own parser makes the line break, which would add a second
        // setting to the file if it were accepted.
        EXPECT_EQ(call("save_app_settings", R"({"platform":")" + c.platform + R"(","values":)" + c.values + "}"),
                  c.expected);
        // Also holds for refused saves: with PORT 125125 and NODE_ENV production, the file still
        // says development, so one bad value keeps the good ones from being written.
        EXPECT_EQ(read_file(env), c.env_after);
        EXPECT_EQ(launcher_log_messages(data.root()), c.log);
    }
    // The empty save for this app succeeds and is logged, yet must not create a folder for it.
    EXPECT_FALSE(fs::exists(data.root() / "apps" / "vexlo-menu"));
}

TEST_F(AppSettingsTest, SaveCreatesAMissingFileOwnerOnly) {
    EXPECT_EQ(call("save_app_settings",
                   R"({"platform":"vexlo-frontman","values":{"PORT":"3001","EDGE_URL":"http://10.0.0.2:8080"}})"),
              ok("null"));
    const fs::path env = data.root() / "apps" / "vexlo-frontman" / ".env";
    // The call names PORT first but the file starts with EDGE_URL, so new keys do not keep the
    // order of the call.
    EXPECT_EQ(read_file(env), "EDGE_URL=http://10.0.0.2:8080\nPORT=3001\n");
    // The mask keeps the group and other bits, and none may be set: a .env can hold things such as
    // a database address. The owner's own bits are not compared.
    EXPECT_EQ(fs::status(env).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

}  // namespace
}  // namespace vexlo::test
