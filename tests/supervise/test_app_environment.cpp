// Environment upkeep of the apps. The PostgreSQL tools are stand-in scripts here
// (initdb makes a cluster marker, pg_ctl and psql succeed): the real server is
// exercised by test_db_provision; this suite is about what lands in the .env.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/env_file.hpp"
#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "core/settings.hpp"
#include "supervise/app_environment.hpp"
#include "supervise/app_status.hpp"
#include "supervise/db_provision.hpp"
#include "supervise/local_postgres.hpp"
#include "supervise/stop.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

using test::read_file;
using test::write_file;
using test::write_script;

// The keys of the file's entry lines, in file order.
std::vector<std::string> keys_in_order(const fs::path& env) {
    std::vector<std::string> keys;
    std::string text = read_file(env), line;
    for (char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (auto k = parse_env_key(line)) keys.push_back(*k);
        line.clear();
    }
    return keys;
}

bool is_secret(const std::string& v) { return std::regex_match(v, std::regex("[0-9a-f]{64}")); }

class AppEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path bin = paths.runtime_bin("postgres");
        // Every tool notes its command line in tools.txt.
        const std::string note = "echo \"$0 $*\" >> '" + tool_calls().string() + "'\n";
        write_script(bin / "initdb",
                     note + "for a; do case \"$a\" in --pgdata=*) d=\"${a#--pgdata=}\";; esac; done\n"
                            "mkdir -p \"$d\" && echo 17 > \"$d/PG_VERSION\" && : > \"$d/postgresql.conf\"\n");
        write_script(bin / "pg_ctl",
                     note + "echo \"$*\" >> '" + (data.local_app_data() / "pg_ctl.txt").string() + "'\n");
        write_script(bin / "psql", note + "cat > /dev/null\n");
        write_script(bin / "postgres", "exit 0\n");
    }
    void set_branch(std::optional<std::string> branch) {
        Settings s = settings_load(paths);
        s.customerCompanyBranchId = std::move(branch);
        ASSERT_TRUE(settings_save(s, paths));
    }
    fs::path edge_env() const { return paths.env_file("vexlo-edge"); }
    fs::path tool_calls() const { return data.local_app_data() / "tools.txt"; }
    std::string log() const { return read_file(paths.launcher_log_file()); }

    test::TempDataDir data;
    Paths paths = *Paths::from_env();
};

TEST_F(AppEnvironmentTest, FreshStoreServerGetsDatabaseSecretsAndInstallationId) {
    set_branch("branch-1");
    auto r = ensure_app_environment(paths, "vexlo-edge");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(keys_in_order(edge_env()),
              (std::vector<std::string>{"DATABASE_URL", "CUSTOMER_JWT_SECRET", "INTEGRATIONS_SECRET_KEY", "JWT_SECRET",
                                        "VEXLO_INSTALLATION_ID"}));
    EnvMap env = env_file_read(edge_env());
    EXPECT_TRUE(env["DATABASE_URL"].starts_with("postgresql://vexlo_edge:"));
    for (const char* k : {"JWT_SECRET", "CUSTOMER_JWT_SECRET", "INTEGRATIONS_SECRET_KEY"})
        EXPECT_TRUE(is_secret(env[k])) << k;
    EXPECT_NE(env["JWT_SECRET"], env["CUSTOMER_JWT_SECRET"]);
    EXPECT_NE(env["JWT_SECRET"], env["INTEGRATIONS_SECRET_KEY"]);
    EXPECT_NE(env["CUSTOMER_JWT_SECRET"], env["INTEGRATIONS_SECRET_KEY"]);
    EXPECT_EQ(env["VEXLO_INSTALLATION_ID"], "branch-1");
    for (const char* k : {"JWT_SECRET", "CUSTOMER_JWT_SECRET", "INTEGRATIONS_SECRET_KEY"})
        EXPECT_EQ(log().find(env[k]), std::string::npos) << "secrets are never logged";
}

TEST_F(AppEnvironmentTest, DatabasePasswordsStayOffCommandLinesAndTheLog) {
    // Provisioned through the start; with no Node runtime here the start itself then fails.
    auto started = start_app_with_environment(paths, "vexlo-edge");
    ASSERT_FALSE(started);
    const std::string url = env_file_read(edge_env())["DATABASE_URL"];
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(url, m, std::regex("postgresql://vexlo_edge:([0-9a-f]{64})@127\\.0\\.0\\.1:[0-9]+/vexlo")))
        << url;
    const std::string role_password = m[1].str();
    const std::string superuser = read_file(superuser_password_file(paths));
    ASSERT_EQ(superuser.size(), 64u);

    const std::string calls = read_file(tool_calls());
    for (const char* tool : {"/initdb ", "/pg_ctl ", "/psql "})
        EXPECT_NE(calls.find(tool), std::string::npos) << tool << " ran";
    const std::string launcher_log = log();
    EXPECT_NE(launcher_log.find("start vexlo-edge FALHOU: "), std::string::npos) << launcher_log;
    for (const std::string& secret : {role_password, superuser}) {
        EXPECT_EQ(calls.find(secret), std::string::npos) << "a password on a command line";
        EXPECT_EQ(launcher_log.find(secret), std::string::npos) << "a password in the launcher log";
    }
}

TEST_F(AppEnvironmentTest, PresentSecretsStayAndMissingOnesAreAddedInKeyOrder) {
    write_file(edge_env(), "DATABASE_URL=postgresql://x\nJWT_SECRET=mine\n");
    ASSERT_TRUE(ensure_app_environment(paths, "vexlo-edge"));
    EXPECT_EQ(keys_in_order(edge_env()), (std::vector<std::string>{"DATABASE_URL", "JWT_SECRET", "CUSTOMER_JWT_SECRET",
                                                                   "INTEGRATIONS_SECRET_KEY"}));
    EnvMap env = env_file_read(edge_env());
    EXPECT_EQ(env["JWT_SECRET"], "mine");
    EXPECT_EQ(env["DATABASE_URL"], "postgresql://x");
    EXPECT_TRUE(is_secret(env["CUSTOMER_JWT_SECRET"]));
    EXPECT_TRUE(is_secret(env["INTEGRATIONS_SECRET_KEY"]));
    EXPECT_NE(env["CUSTOMER_JWT_SECRET"], env["INTEGRATIONS_SECRET_KEY"]);
    // With DATABASE_URL present the server is only made to run: status, then reload.
    EXPECT_NE(read_file(data.local_app_data() / "pg_ctl.txt").find("status"), std::string::npos);
    EXPECT_FALSE(cluster_initialized(paths)) << "no provisioning";
}

TEST_F(AppEnvironmentTest, EmptySecretCountsAsMissing) {
    write_file(edge_env(),
               "DATABASE_URL=postgresql://x\nJWT_SECRET=\nCUSTOMER_JWT_SECRET=  \nINTEGRATIONS_SECRET_KEY=keep\n");
    ASSERT_TRUE(ensure_app_environment(paths, "vexlo-edge"));
    EnvMap env = env_file_read(edge_env());
    EXPECT_TRUE(is_secret(env["JWT_SECRET"]));
    EXPECT_TRUE(is_secret(env["CUSTOMER_JWT_SECRET"]));
    EXPECT_EQ(env["INTEGRATIONS_SECRET_KEY"], "keep");
    EXPECT_EQ(keys_in_order(edge_env()).size(), 4u) << "filled in place, not appended";
}

TEST_F(AppEnvironmentTest, InstallationIdFollowsTheBranch) {
    write_file(edge_env(), "DATABASE_URL=postgresql://x\n");
    set_branch("branch-1");
    ASSERT_TRUE(ensure_app_environment(paths, "vexlo-edge"));
    set_branch("branch-2");
    ASSERT_TRUE(ensure_app_environment(paths, "vexlo-edge"));
    EXPECT_EQ(env_file_read(edge_env())["VEXLO_INSTALLATION_ID"], "branch-2");
    set_branch(std::nullopt);
    ASSERT_TRUE(ensure_installation_id(paths));
    EXPECT_EQ(env_file_read(edge_env())["VEXLO_INSTALLATION_ID"], "branch-2") << "neither written nor removed";

    test::TempDataDir other;
    Paths fresh = *Paths::from_env();
    ASSERT_TRUE(ensure_installation_id(fresh));
    EXPECT_FALSE(fs::exists(fresh.env_file("vexlo-edge"))) << "no branch: nothing written";
}

TEST_F(AppEnvironmentTest, MissingDatabaseRuntimeFailsBeforeAnySecret) {
    fs::remove_all(paths.root / "runtime");
    set_branch("branch-1");
    auto r = ensure_app_environment(paths, "vexlo-edge");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "passo provision_database falhou: o banco de dados ainda não foi instalado nesta máquina");
    EXPECT_FALSE(fs::exists(edge_env()));

    auto started = start_app_with_environment(paths, "vexlo-edge");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), r.error().text());
    EXPECT_NE(log().find("start vexlo-edge FALHOU ao preparar o ambiente: passo provision_database falhou: "
                         "o banco de dados ainda não foi instalado nesta máquina"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(process_record_path(paths, "vexlo-edge"))) << "nothing started";
}

TEST_F(AppEnvironmentTest, OtherAppsAreLeftAlone) {
    for (const char* app : {"vexlo-menu", "vexlo-node", "vexlo-postgres", "vexlo-kitchen"}) {
        EXPECT_TRUE(ensure_app_environment(paths, app)) << app;
        EXPECT_FALSE(fs::exists(paths.env_file(app))) << app;
    }
    EXPECT_FALSE(fs::exists(paths.launcher_log_file()));
}

class EdgeUrlTest : public AppEnvironmentTest {
protected:
    const LanProbe probe{"127.0.0.1:9"};
};

TEST_F(EdgeUrlTest, PresentEdgeUrlIsKeptWithoutLookingItUp) {
    write_file(paths.env_file("vexlo-connect"), "EDGE_URL=\n");
    ASSERT_TRUE(ensure_app_environment(paths, "vexlo-connect", probe));
    EXPECT_EQ(read_file(paths.env_file("vexlo-connect")), "EDGE_URL=\n");
    EXPECT_FALSE(fs::exists(paths.launcher_log_file())) << "nothing logged";
}

TEST_F(EdgeUrlTest, MissingEdgeUrlGetsTheStoreServersAddress) {
    for (const char* app : {"vexlo-connect", "vexlo-frontman"}) {
        write_file(paths.env_file(app), "OTHER=1\n");
        ASSERT_TRUE(ensure_app_environment(paths, app, probe)) << app;
        EXPECT_EQ(read_file(paths.env_file(app)), "OTHER=1\nEDGE_URL=http://127.0.0.1:8080\n") << app;
    }
    EXPECT_NE(log().find("ensure_edge_url: EDGE_URL=http://127.0.0.1:8080"), std::string::npos);
}

TEST_F(EdgeUrlTest, NoNetworkAddressIsLoggedNotFailed) {
    ASSERT_TRUE(ensure_app_environment(paths, "vexlo-frontman", LanProbe{"no-address"}));
    EXPECT_FALSE(env_file_has_key(paths.env_file("vexlo-frontman"), "EDGE_URL"));
    EXPECT_NE(log().find("ensure_edge_url: sem endereço de rede — EDGE_URL fica para o operador"), std::string::npos);
}

TEST(EdgeLocalUrl, PortOfTheStoreServer) {
    struct Case {
        std::optional<std::string> env;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"PORT=9000\n", "http://127.0.0.1:9000"},  {"PORT=  9000  \n", "http://127.0.0.1:9000"},
        {"PORT=+9000\n", "http://127.0.0.1:9000"}, {"PORT=-1\n", "http://127.0.0.1:8080"},
        {"PORT=70000\n", "http://127.0.0.1:8080"}, {"PORT=abc\n", "http://127.0.0.1:8080"},
        {"OTHER=1\n", "http://127.0.0.1:8080"},    {std::nullopt, "http://127.0.0.1:8080"},
    };
    for (const auto& c : cases) {
        test::TempDataDir data;
        Paths paths = *Paths::from_env();
        if (c.env) write_file(paths.env_file("vexlo-edge"), *c.env);
        EXPECT_EQ(edge_local_url(paths), c.url) << c.env.value_or("<no file>");
    }
}

TEST(RuntimePlatforms, InTableOrder) {
    EXPECT_EQ(runtime_platforms(), (std::vector<std::string>{"vexlo-postgres", "vexlo-node"}));
}

TEST(EdgeHttpClient, GetAndPostOnLoopback) {
    httplib::Server server;
    server.Get("/auth/bootstrap-admin", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"available":true})", "application/json");
    });
    server.Post("/auth/bootstrap-admin", [](const httplib::Request&, httplib::Response& res) {
        res.status = 201;
        res.set_content("created", "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    auto client = edge_http_client();
    ASSERT_TRUE(client) << client.error().text();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/auth/bootstrap-admin";
    auto got = client->get(url);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, R"({"available":true})");
    auto posted = client->post(url);
    ASSERT_TRUE(posted) << posted.error().text();
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, "created");
    client = core::fail_with("closed");  // ends the kept-alive connection
    server.stop();
    t.join();

    client = edge_http_client();
    ASSERT_TRUE(client);
    auto refused = client->get(url);
    EXPECT_FALSE(refused) << "nobody listens any more";
    EXPECT_FALSE(client->get("file:///etc/passwd")) << "plain http only";
}

// A real app process: the Node runtime is a script that stays up, so the start
// and its "already running" answer can be seen.
TEST_F(AppEnvironmentTest, StartLogsThePidAlsoWhenAlreadyRunning) {
    write_script(paths.runtime_bin("node") / "node", "exec sleep 30\n");
    fs::create_directories(paths.app_dir("vexlo-menu"));
    ASSERT_TRUE(write_release_marker(paths.app_dir("vexlo-menu"),
                                     ReleaseMarker{"vexlo-menu", "1.0.0", std::nullopt, now_rfc3339()}));
    auto first = start_app_with_environment(paths, "vexlo-menu");
    ASSERT_TRUE(first) << first.error().text();
    struct Stop {
        Paths p;
        ~Stop() { (void)stop_app_and_wait(p, "vexlo-menu"); }
    } stop{paths};
    auto second = start_app_with_environment(paths, "vexlo-menu");
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->pid, first->pid);
    const std::string line = "start vexlo-menu ok (pid " + std::to_string(first->pid) + ")";
    const std::string text = log();
    auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(line, at + 1), std::string::npos) << "logged for both starts";
}

TEST_F(AppEnvironmentTest, FailedStartIsLogged) {
    auto r = start_app_with_environment(paths, "vexlo-menu");  // no Node runtime here
    ASSERT_FALSE(r);
    EXPECT_NE(log().find("start vexlo-menu FALHOU: " + r.error().text()), std::string::npos) << log();
}

// A .env that exists but does not read would count as one without DATABASE_URL:
// the role would get a new password the file can then not receive. Every path
// to the database refuses before its first step.
TEST_F(AppEnvironmentTest, AStoreServerEnvFileThatDoesNotReadStopsEveryDatabaseStep) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* error_end;
    };
    const std::string url = "DATABASE_URL=postgresql://vexlo_edge:old@127.0.0.1:54330/vexlo\n";
    for (const Case& c :
         {Case{"invalid UTF-8", [&](const fs::path& env) { write_file(env, url + "NOTE=caf\xe9\n"); }, "(os error 84)"},
          Case{"a folder", [](const fs::path& env) { fs::create_directories(env / "inner"); }, "(os error 21)"}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(edge_env());
        fs::remove(tool_calls());
        c.spoil(edge_env());
        const std::string before = fs::is_regular_file(edge_env()) ? read_file(edge_env()) : "";

        auto upkeep = ensure_app_environment(paths, "vexlo-edge");
        ASSERT_FALSE(upkeep);
        EXPECT_TRUE(upkeep.error().text().starts_with("erro de arquivo: ")) << upkeep.error().text();
        EXPECT_TRUE(upkeep.error().text().ends_with(c.error_end)) << upkeep.error().text();

        auto provisioned = provision_local_database(paths, "vexlo-edge");
        ASSERT_FALSE(provisioned);
        EXPECT_EQ(provisioned.error().text(), upkeep.error().text());

        auto rotated = rotate_local_database_password(paths, "vexlo-edge");
        ASSERT_FALSE(rotated);
        EXPECT_EQ(rotated.error().text(), upkeep.error().text());

        EXPECT_FALSE(fs::exists(tool_calls())) << "no database tool ran: " << read_file(tool_calls());
        EXPECT_FALSE(fs::exists(paths.root / "secrets")) << "no superuser password was made";
        if (fs::is_regular_file(edge_env())) {
            EXPECT_EQ(read_file(edge_env()), before);
        }
    }
}

}  // namespace
}  // namespace vexlo
