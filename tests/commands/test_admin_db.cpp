// can_create_admin and create_admin against a loopback stand-in of the store
// server; provision_database and rotate_database_password on a real PostgreSQL
// server. As root this program runs itself again as "nobody" (initdb and
// pg_ctl refuse root).
#include <gtest/gtest.h>

#include <regex>

#include "commands/command_fixture.hpp"
#include "core/env_file.hpp"
#include "supervise/local_postgres.hpp"
#include "support/http_server.hpp"
#include "support/pg_runtime.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

const std::string kRoute = "/auth/bootstrap-admin";

class StoreServerTest : public CommandTest {
protected:
    void point_at(int port) {
        write_file(data.root() / "apps" / "vexlo-edge" / ".env",
                   "NODE_ENV=production\nPORT= " + std::to_string(port) + "\n");
    }
    HttpServer edge;
};

HttpRoute answer(int status, std::string body) {
    HttpRoute r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = "application/json";
    return r;
}

TEST_F(StoreServerTest, CreateAdminAnswersTheCredentialsOrTheServersRefusal) {
    point_at(edge.port());
    struct Case {
        const char* name;
        HttpRoute route;
        Answer expected;
        std::vector<std::string> log;
    } cases[] = {
        {"created",
         answer(201, R"({"pin":"482913","username":"admin","extra":1})"),
         ok(R"({"username":"admin","pin":"482913"})"),
         {"create_admin: administrador 'admin' criado"}},
        {"already has a user",
         answer(409, R"({"code":"conflict"})"),
         err("Esta instalação já tem usuário. O primeiro administrador só se cria uma vez."),
         {}},
        {"server error", answer(500, "boom"), err("O vexlo-edge respondeu 500."), {}},
        {"2xx without pin", answer(200, R"({"username":"admin"})"), err("Resposta inesperada do vexlo-edge."), {}},
        {"2xx not JSON", answer(200, "<html>"), err("Resposta inesperada do vexlo-edge."), {}},
        {"pin not a string",
         answer(200, R"({"username":"admin","pin":482913})"),
         err("Resposta inesperada do vexlo-edge."),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(data.root() / "logs" / "launcher.log");
        edge.route("POST " + kRoute, c.route);
        EXPECT_EQ(call("create_admin"), c.expected);
        EXPECT_EQ(launcher_log_messages(data.root()), c.log);
    }
    EXPECT_EQ(edge.request_count("POST " + kRoute), static_cast<int>(std::size(cases)));
    EXPECT_EQ(read_file(data.root() / "logs" / "launcher.log").find("482913"), std::string::npos);
    // A POST without a body and without headers of its own: no content type is claimed.
    for (const RecordedRequest& r : edge.requests("POST " + kRoute)) {
        EXPECT_EQ(r.content_type, "");
        EXPECT_EQ(r.body, "");
    }
}

TEST_F(StoreServerTest, CanCreateAdminIsTrueOnlyForAvailableTrue) {
    point_at(edge.port());
    struct Case {
        const char* name;
        HttpRoute route;
        const char* expected;
    } cases[] = {
        {"available", answer(200, R"({"available":true})"), "true"},
        {"not available", answer(200, R"({"available":false})"), "false"},
        {"available not a boolean", answer(200, R"({"available":"yes"})"), "false"},
        {"not an object", answer(200, "[true]"), "false"},
        {"404", answer(404, R"({"available":true})"), "false"},
        {"500", answer(500, ""), "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        edge.route(kRoute, c.route);
        EXPECT_EQ(call("can_create_admin"), ok(c.expected));
    }
    EXPECT_FALSE(fs::exists(data.root() / "logs" / "launcher.log"));
}

TEST_F(StoreServerTest, AStoppedServerIsNotAvailableAndCannotCreate) {
    int port = 0;
    {
        HttpServer gone;
        port = gone.port();
    }
    point_at(port);
    EXPECT_EQ(call("can_create_admin"), ok("false"));
    EXPECT_EQ(call("create_admin"), err("O vexlo-edge não respondeu. Ele precisa estar em execução."));
}

TEST_F(CommandTest, DatabaseCommandsBeforeTheRuntimeOrTheInstanceExist) {
    EXPECT_EQ(call("provision_database", R"({"platform":"vexlo-edge"})"),
              err("passo provision_database falhou: o banco de dados ainda não foi instalado nesta máquina"));
    EXPECT_EQ(call("rotate_database_password", R"({"platform":"vexlo-edge"})"),
              err("passo rotate_database_password falhou: instância local não provisionada"));
    EXPECT_EQ(call("provision_database", R"({"platform":"Vexlo-Edge"})"),
              err("nome de aplicativo inválido: Vexlo-Edge"));
    EXPECT_FALSE(fs::exists(data.root() / "data"));
}

TEST_F(CommandTest, ProvisionAndRotateOnARealServer) {
    ASSERT_TRUE(pg_runtime_available()) << "PostgreSQL test runtime missing at " << pg_runtime_source()
                                        << ": run scripts/setup";
    install_pg_runtime(data.root());
    const Paths paths{data.root()};
    PgServerGuard server(paths);
    const std::regex url(R"(postgresql://vexlo_edge:([0-9a-f]{64})@127\.0\.0\.1:[0-9]+/vexlo)");

    EXPECT_EQ(call("provision_database", R"({"platform":"vexlo-edge"})"), ok("null"));
    EXPECT_TRUE(local_database_running(paths));
    const std::string first = env_file_read(paths.env_file("vexlo-edge"))["DATABASE_URL"];
    EXPECT_TRUE(std::regex_match(first, url)) << first;

    EXPECT_EQ(call("rotate_database_password", R"({"platform":"vexlo-edge"})"), ok("null"));
    const std::string second = env_file_read(paths.env_file("vexlo-edge"))["DATABASE_URL"];
    EXPECT_TRUE(std::regex_match(second, url)) << second;
    EXPECT_NE(first, second);

    // Only the store server uses the local database.
    EXPECT_EQ(call("provision_database", R"({"platform":"vexlo-menu"})"),
              err("passo provision_database falhou: vexlo-menu não usa o banco local"));
    EXPECT_FALSE(fs::exists(paths.env_file("vexlo-menu")));
}

}  // namespace
}  // namespace vexlo::test

int main(int argc, char** argv) {
    if (auto code = vexlo::test::rerun_unprivileged_if_root(argc, argv)) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
