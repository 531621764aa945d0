// Provisioning against a real PostgreSQL 17 server (the runtime laid out by
// scripts/setup). As root, this program runs itself again as "nobody": initdb
// and pg_ctl refuse root, and the launcher runs as the shop's own user anyway.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <string>
#include <vector>

#include "core/env_file.hpp"
#include "core/process_runner.hpp"
#include "platform/socket.hpp"
#include "supervise/db_provision.hpp"
#include "supervise/local_postgres.hpp"
#include "support/pg_runtime.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

using test::read_file;
using test::write_file;

struct DbUrl {
    std::string password;
    uint16_t port = 0;
};

DbUrl parse_database_url(const std::string& url) {
    static const std::regex form(R"(postgresql://vexlo_edge:([0-9a-f]{64})@127\.0\.0\.1:([0-9]+)/vexlo)");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(url, m, form)) << url;
    if (m.empty()) return {};
    return {m[1].str(), static_cast<uint16_t>(std::stoi(m[2].str()))};
}

// Logs in as the role with psql, the way the store server would, and says whether it worked.
bool role_logs_in(const Paths& paths, uint16_t port, const std::string& password) {
    ProcessOptions options;
    options.env = {{"PGPASSWORD", password}};
    auto out = run_process(pg_tool_path(paths, "psql"),
                           {"--host=127.0.0.1", fmt::format("--port={}", port), "--username=vexlo_edge",
                            "--dbname=vexlo", "--no-password", "--tuples-only", "--no-align",
                            "--command=SELECT current_user || ' ' || current_database()"},
                           options, 60000);
    if (!out) return false;
    if (out->code != 0) return false;
    EXPECT_EQ(out->stdout_text, "vexlo_edge vexlo\n");
    return true;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class RealServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::pg_runtime_available())
            << "PostgreSQL test runtime missing at " << test::pg_runtime_source() << ": run scripts/setup";
        test::install_pg_runtime(paths.root);
    }
    test::TempDataDir data;
    Paths paths = *Paths::from_env();
    test::PgServerGuard server{paths};
};

TEST_F(RealServerTest, ProvisionReprovisionRotateAndStop) {
    // First provisioning: a new cluster, its files and a role that logs in.
    auto port = provision_local_database(paths, "vexlo-edge");
    ASSERT_TRUE(port) << port.error().text();
    EXPECT_TRUE(local_database_running(paths));

    const std::string superuser = read_file(superuser_password_file(paths));
    EXPECT_TRUE(std::regex_match(superuser, std::regex("[0-9a-f]{64}"))) << "64 hex digits, no line end";
    EXPECT_EQ(fs::status(superuser_password_file(paths)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(paths.root / "secrets").permissions() & fs::perms::all, fs::perms::owner_all);

    const fs::path dir = database_dir(paths);
    EXPECT_EQ(read_file(dir / "vexlo.conf"), vexlo_conf_text(*port));
    EXPECT_EQ(read_file(dir / "vexlo.conf"),
              fmt::format("listen_addresses = '127.0.0.1'\nport = {}\nunix_socket_directories = ''\n"
                          "password_encryption = 'scram-sha-256'\n",
                          *port));
    EXPECT_TRUE(read_file(dir / "postgresql.conf").ends_with("\ninclude = 'vexlo.conf'\n"));
    EXPECT_EQ(read_file(dir / "pg_hba.conf"), "host    all   all   127.0.0.1/32    scram-sha-256\n"
                                              "host    all   all   ::1/128         scram-sha-256\n");
    EXPECT_GE(*port, kFirstDatabasePort);
    EXPECT_LE(*port, kFirstDatabasePort + 19);

    const auto first = parse_database_url(env_file_read(paths.env_file("vexlo-edge"))["DATABASE_URL"]);
    EXPECT_EQ(first.port, *port);
    EXPECT_TRUE(role_logs_in(paths, *port, first.password));
    EXPECT_FALSE(role_logs_in(paths, *port, "wrongpassword"));

    // Make the server log every statement: the password scripts must still stay out of it.
    {
        std::string conf = read_file(dir / "postgresql.conf");
        write_file(dir / "postgresql.conf", "log_statement = 'all'\nlog_min_error_statement = 'debug5'\n" + conf);
    }
    const auto pg_version_time = fs::last_write_time(dir / "PG_VERSION");

    // Again: same cluster and port, one include line, reloaded, a new password.
    auto again = provision_local_database(paths, "vexlo-edge");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *port);
    EXPECT_EQ(fs::last_write_time(dir / "PG_VERSION"), pg_version_time) << "initdb ran again";
    EXPECT_EQ(read_file(superuser_password_file(paths)), superuser);
    EXPECT_EQ(count_of(read_file(dir / "postgresql.conf"), "include = 'vexlo.conf'"), 1u);
    const auto second = parse_database_url(env_file_read(paths.env_file("vexlo-edge"))["DATABASE_URL"]);
    EXPECT_EQ(second.port, *port);
    EXPECT_NE(second.password, first.password);
    EXPECT_TRUE(role_logs_in(paths, *port, second.password));
    EXPECT_FALSE(role_logs_in(paths, *port, first.password));

    // Rotation: the new password works, the old one no longer does.
    ASSERT_TRUE(rotate_local_database_password(paths, "vexlo-edge"));
    const auto third = parse_database_url(env_file_read(paths.env_file("vexlo-edge"))["DATABASE_URL"]);
    EXPECT_EQ(third.port, *port);
    EXPECT_NE(third.password, second.password);
    EXPECT_TRUE(role_logs_in(paths, *port, third.password));
    EXPECT_FALSE(role_logs_in(paths, *port, second.password));

    // Other roles cannot reach the database: CONNECT was taken from PUBLIC.
    ASSERT_TRUE(run_psql(paths, *port, superuser, "CREATE ROLE other_role LOGIN PASSWORD 'otherpw1';\n"));
    {
        ProcessOptions options;
        options.env = {{"PGPASSWORD", "otherpw1"}};
        auto out = run_process(pg_tool_path(paths, "psql"),
                               {"--host=127.0.0.1", fmt::format("--port={}", *port), "--username=other_role",
                                "--dbname=vexlo", "--no-password", "--command=SELECT 1"},
                               options, 60000);
        ASSERT_TRUE(out);
        EXPECT_NE(out->code, 0);
        EXPECT_NE(out->stderr_text.find("permission denied for database"), std::string::npos) << out->stderr_text;
    }

    const std::string log = read_file(postgres_log_file(paths));
    EXPECT_NE(log.find("statement: SELECT current_user"), std::string::npos) << "statement logging was on";
    for (const auto& secret : {superuser, first.password, second.password, third.password})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a password reached the server log";

    ASSERT_TRUE(stop_local_database(paths));
    EXPECT_FALSE(local_database_running(paths));
    EXPECT_TRUE(stop_local_database(paths)) << "stopping a stopped server succeeds";

    // A stopped server is started again by ensure_local_database_running.
    ASSERT_TRUE(ensure_local_database_running(paths));
    EXPECT_TRUE(role_logs_in(paths, *port, third.password));
}

TEST_F(RealServerTest, ClusterWithoutItsPasswordFileIsRefused) {
    write_file(database_dir(paths) / "PG_VERSION", "17\n");
    auto r = provision_local_database(paths, "vexlo-edge");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::StepFailed);
    EXPECT_EQ(r.error().first(), "provision_database");
    EXPECT_FALSE(fs::exists(superuser_password_file(paths))) << "the cluster must not be re-keyed";
    EXPECT_FALSE(fs::exists(paths.env_file("vexlo-edge")));
}

TEST(Provision, WithoutRuntimeFailsAndCreatesNothing) {
    test::TempDataDir data;
    Paths paths = *Paths::from_env();
    auto r = provision_local_database(paths, "vexlo-edge");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "passo provision_database falhou: o banco de dados ainda não foi instalado nesta máquina");
    EXPECT_FALSE(fs::exists(paths.root));
}

TEST(Provision, OnlyTheStoreServerUsesTheLocalDatabase) {
    test::TempDataDir data;
    Paths paths = *Paths::from_env();
    test::install_pg_runtime(paths.root);
    for (const char* app : {"vexlo-menu", "vexlo-connect", "vexlo-edge2"}) {
        auto p = provision_local_database(paths, app);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().text(), fmt::format("passo provision_database falhou: {} não usa o banco local", app));
        auto r = rotate_local_database_password(paths, app);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  fmt::format("passo rotate_database_password falhou: {} não usa o banco local", app));
    }
    EXPECT_FALSE(fs::exists(paths.root / "secrets"));
}

TEST(Rotate, BeforeProvisioningChangesNothing) {
    test::TempDataDir data;
    Paths paths = *Paths::from_env();
    auto r = rotate_local_database_password(paths, "vexlo-edge");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "passo rotate_database_password falhou: instância local não provisionada");
    EXPECT_FALSE(fs::exists(paths.root));
}

TEST(Scripts, ProvisioningScriptLines) {
    EXPECT_EQ(provisioning_script("vexlo_edge", "abc123", "vexlo"),
              "DO $$\n"
              "BEGIN\n"
              "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vexlo_edge') THEN\n"
              "EXECUTE 'CREATE ROLE vexlo_edge LOGIN';\n"
              "END IF;\n"
              "END\n"
              "$$;\n"
              "ALTER ROLE vexlo_edge WITH LOGIN CREATEDB NOSUPERUSER NOCREATEROLE NOREPLICATION PASSWORD 'abc123';\n"
              "SELECT 'CREATE DATABASE vexlo OWNER vexlo_edge'\n"
              "WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = 'vexlo')\\gexec\n"
              "ALTER DATABASE vexlo OWNER TO vexlo_edge;\n"
              "REVOKE CONNECT ON DATABASE vexlo FROM PUBLIC;\n");
    EXPECT_EQ(rotation_script("vexlo_edge", "Xyz9"), "ALTER ROLE vexlo_edge WITH PASSWORD 'Xyz9';\n");
    EXPECT_EQ(sql_literal("it's"), "'it''s'");
    EXPECT_EQ(database_url(55432, "ab12"), "postgresql://vexlo_edge:ab12@127.0.0.1:55432/vexlo");
}

TEST(Scripts, PasswordAlphabet) {
    for (std::string ok :
         {std::string("a"), std::string("Z9"), std::string(128, 'x'), std::string("0123456789abcdefABCDEF")})
        EXPECT_TRUE(check_password_alphabet(ok)) << ok;
    for (std::string bad : {std::string(), std::string(129, 'x'), std::string("a'b"), std::string("a b"),
                            std::string("senhá"), std::string("a;b"), std::string("a\nb"), std::string("a\0b", 3)}) {
        auto r = check_password_alphabet(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "passo provision_database falhou: senha fora do alfabeto aceito");
    }
}

TEST(IncludeLine, AddedOnceAfterTheOldText) {
    test::TempDir dir;
    write_file(dir.path() / "postgresql.conf", "a = 1\n");
    ASSERT_TRUE(ensure_include_line(dir.path()));
    EXPECT_EQ(read_file(dir.path() / "postgresql.conf"), "a = 1\n\ninclude = 'vexlo.conf'\n");
    ASSERT_TRUE(ensure_include_line(dir.path()));
    EXPECT_EQ(read_file(dir.path() / "postgresql.conf"), "a = 1\n\ninclude = 'vexlo.conf'\n");

    write_file(dir.path() / "postgresql.conf", "b = 2\n   include = 'vexlo.conf'   \nc = 3");
    ASSERT_TRUE(ensure_include_line(dir.path()));
    EXPECT_EQ(read_file(dir.path() / "postgresql.conf"), "b = 2\n   include = 'vexlo.conf'   \nc = 3");

    fs::remove(dir.path() / "postgresql.conf");
    auto r = ensure_include_line(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
}

TEST(FreePort, SkipsTakenPortsWithinTwenty) {
    auto held = platform::listen_loopback(0);
    ASSERT_TRUE(held);
    const uint16_t start = *platform::local_port(*held);
    auto p = find_free_port(start);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_GT(*p, start);
    EXPECT_LE(*p, start + 19);
}

TEST(FreePort, AllTwentyTaken) {
    // Hold twenty consecutive ports; look for a free stretch first.
    std::vector<platform::Socket> held;
    uint16_t start = 0;
    for (uint16_t base = 41000; base < 60000 && held.size() < 20; base += 20) {
        held.clear();
        start = base;
        for (uint16_t p = base; p < base + 20; ++p) {
            auto s = platform::listen_loopback(p);
            if (!s) break;
            held.push_back(std::move(*s));
        }
    }
    ASSERT_EQ(held.size(), 20u);
    auto r = find_free_port(start);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              fmt::format("passo initdb falhou: nenhuma porta livre entre {} e {}", start, start + 19));
}

TEST(FreePort, AllTwentyFromTheDatabasePortTaken) {
    // The test holds 55432 to 55451. A port it cannot take is held by someone
    // else (another suite's server) and is just as unavailable; should one of
    // those be let go in between, the lookup may find it, and the test tries again.
    for (int round = 0; round < 20; ++round) {
        std::vector<platform::Socket> held;
        for (uint32_t p = kFirstDatabasePort; p < kFirstDatabasePort + 20u; ++p)
            if (auto s = platform::listen_loopback(static_cast<uint16_t>(p))) held.push_back(std::move(*s));
        auto r = find_free_port(kFirstDatabasePort);
        if (r && held.size() < 20u) continue;
        ASSERT_FALSE(r) << "found " << *r << " while every port was held";
        EXPECT_EQ(r.error().text(), "passo initdb falhou: nenhuma porta livre entre 55432 e 55451");
        return;
    }
    GTEST_SKIP() << "ports 55432 to 55451 kept changing hands";
}

TEST(FreePort, StopsAtTheLastPort) {
    std::vector<platform::Socket> held;
    for (uint32_t p = 65530; p <= 65535; ++p)
        if (auto s = platform::listen_loopback(static_cast<uint16_t>(p))) held.push_back(std::move(*s));
    if (held.size() != 6) GTEST_SKIP() << "ports near 65535 are in use here";
    auto r = find_free_port(65530);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "passo initdb falhou: nenhuma porta livre entre 65530 e 65535");
}

}  // namespace
}  // namespace vexlo

int main(int argc, char** argv) {
    if (auto code = vexlo::test::rerun_unprivileged_if_root(argc, argv)) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
