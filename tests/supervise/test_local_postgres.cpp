// The PostgreSQL tools are replaced here by scripts that record how they were
// called, so the exact command lines, environments and inputs can be checked;
// the real server runs in test_db_provision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervise/db_provision.hpp"
#include "supervise/local_postgres.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

using test::read_file;
using test::write_file;
using test::write_script;

// Puts scripts in the place of pg_ctl and psql under a temporary data directory. A test sets the
// state they act out, calls the function under test, and compares calls.txt with the exact command
// lines expected. The data member is built before SetUp runs, so Paths::from_env resolves inside
// that directory.
class LocalPostgresTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths = *Paths::from_env();
        bin = paths.runtime_bin("postgres");
        calls = data.local_app_data() / "calls.txt";
        // Each call: its arguments joined by "|", then the two variables the runner must set.
        record = "printf '%s' \"$*\" | tr ' ' '|' >> '" + calls.string() +
                 "'; printf ' LC_ALL=%s PGPASSWORD=%s\\n' \"${LC_ALL-unset}\" \"${PGPASSWORD-unset}\" >> '" +
                 calls.string() + "'\n";
        // The fake chooses its answer from the whole argument string. A status call exits with the
        // number in the status_code file, or 3 when that file is missing. A start call prints two
        // lines to stderr and exits 1 if the start_fails file exists. Reload, stop and a normal
        // start exit 0. The call is recorded first, so failing calls show up in calls.txt too.
        write_script(
            bin / "pg_ctl",
            record + "case \"$*\" in *status*) exit $(cat '" + status_code_file().string() +
                "' 2>/dev/null || echo 3);; *start*) if [ -f '" + (data.local_app_data() / "start_fails").string() +
                "' ]; then echo 'pg_ctl: could not start server' >&2; echo 'see the log' >&2; exit 1; fi;; esac\nexit 0\n");
        // Reads its input to the end and keeps it, so a test can compare the SQL that psql was
        // fed.
        write_script(bin / "psql", record + "cat > '" + (data.local_app_data() / "stdin.txt").string() + "'\nexit 0\n");
    }

    // Appends the call's arguments and the two variables to calls.txt.
    std::string record;

    fs::path status_code_file() const { return data.local_app_data() / "status_code"; }
    // pg_ctl status exits 0 for a running server and 3 for a stopped one; the fake repeats
    // whichever code is stored here.
    void server_runs(bool yes) { write_file(status_code_file(), yes ? "0" : "3"); }
    // Splits calls.txt at line ends, giving one entry per call in the order made. Text after the
    // last line end would be dropped, which loses nothing because each record ends with one.
    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::string all = read_file(calls), line;
        for (char c : all) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
    std::string pgdata() const { return "--pgdata=" + database_dir(paths).string(); }

    test::TempDataDir data;
    Paths paths;
    fs::path bin, calls;
};

TEST_F(LocalPostgresTest, LayoutUnderTheDataDirectory) {
    EXPECT_EQ(database_dir(paths), paths.root / "data" / "postgres");
    EXPECT_EQ(superuser_password_file(paths), paths.root / "secrets" / "postgres-superuser");
    EXPECT_EQ(postgres_log_file(paths), paths.root / "logs" / "postgres.log");
    EXPECT_EQ(pg_tool_path(paths, "pg_ctl"), (paths.root / "runtime" / "postgres" / "bin" / "pg_ctl").string());
}

// The comparison covers the whole list, so a start call after the status would fail the test as
// surely as a missing reload.
TEST_F(LocalPostgresTest, RunningServerIsReloadedNeverStarted) {
    server_runs(true);
    ASSERT_TRUE(ensure_local_database_running(paths)) << "";
    EXPECT_EQ(recorded(), (std::vector<std::string>{
                              pgdata() + "|status LC_ALL=C PGPASSWORD=unset",
                              pgdata() + "|reload LC_ALL=C PGPASSWORD=unset",
                          }));
}

// Status exits 3, which leads to a start that waits up to 60 seconds and sends the server's output
// to its log file.
TEST_F(LocalPostgresTest, StoppedServerIsStartedWithItsLog) {
    server_runs(false);
    ASSERT_TRUE(ensure_local_database_running(paths));
    EXPECT_EQ(recorded(), (std::vector<std::string>{
                              pgdata() + "|status LC_ALL=C PGPASSWORD=unset",
                              pgdata() + "|--log|" + postgres_log_file(paths).string() +
                                  "|--wait|--timeout=60|start LC_ALL=C PGPASSWORD=unset",
                          }));
}

TEST_F(LocalPostgresTest, FailedStartReportsTheFirstErrorLine) {
    server_runs(false);
    // The fake looks only for the file's existence, so empty content is enough to make the start
    // fail.
    write_file(data.local_app_data() / "start_fails", "");
    auto r = ensure_local_database_running(paths);
    ASSERT_FALSE(r);
    // The fake prints a second line, "see the log", which must not reach the message.
    EXPECT_EQ(r.error().text(), "passo pg_ctl start falhou: código 1: pg_ctl: could not start server");
}

// With the tools gone, pg_ctl cannot be run at all, and that must come back as a failed step like
// a bad exit code does.
TEST_F(LocalPostgresTest, StartWithoutRuntimeFailsToRunTheProgram) {
    fs::remove_all(bin);
    auto r = ensure_local_database_running(paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::StepFailed) << r.error().text();
}

TEST_F(LocalPostgresTest, StopOnlyWhenRunning) {
    server_runs(false);
    ASSERT_TRUE(stop_local_database(paths));
    EXPECT_EQ(recorded(), (std::vector<std::string>{pgdata() + "|status LC_ALL=C PGPASSWORD=unset"}));

    // calls.txt is appended to, so it is removed here; otherwise the status line of the first stop
    // would also be in the second comparison.
    fs::remove(calls);
    server_runs(true);
    ASSERT_TRUE(stop_local_database(paths));
    EXPECT_EQ(recorded(), (std::vector<std::string>{
                              pgdata() + "|status LC_ALL=C PGPASSWORD=unset",
                              pgdata() + "|--mode=fast|--wait|stop LC_ALL=C PGPASSWORD=unset",
                          }));
}

// A status that cannot be asked for counts as "not running", so there is nothing to stop and the
// call succeeds.
TEST_F(LocalPostgresTest, StopWithABrokenRuntimeCountsAsStopped) {
    fs::remove_all(bin);
    EXPECT_TRUE(stop_local_database(paths));
    EXPECT_FALSE(local_database_running(paths));
}

TEST_F(LocalPostgresTest, PsqlGetsThePasswordOnlyThroughItsEnvironment) {
    const std::string password = "s3cretPassw0rd";
    const std::string script = "SELECT 1;\nSELECT 2;\n";
    ASSERT_TRUE(run_psql(paths, 55433, password, script));
    auto lines = recorded();
    // Must be an ASSERT: the lines below index into the list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "--port=55433|--username=vexlo_admin|--dbname=postgres|--host=127.0.0.1|--no-password|--quiet|"
                        "--set=ON_ERROR_STOP=1|--file=- LC_ALL=unset PGPASSWORD=s3cretPassw0rd");
    // "PGPASSWORD=" is 11 characters long, so the password should first appear 11 places after it
    // begins. The arguments are printed earlier on the line, so a password among them would be
    // found sooner and break the equality.
    EXPECT_EQ(lines[0].find(password), lines[0].find("PGPASSWORD=") + 11) << "the password is only in the environment";
    // The arguments hold --file=-, so the SQL travels over standard input and must arrive
    // unchanged.
    EXPECT_EQ(read_file(data.local_app_data() / "stdin.txt"), script);
}

TEST_F(LocalPostgresTest, FailingPsqlIsAStepError) {
    // Drains its input before failing, so the runner can finish writing the script and the error
    // seen is the exit code, not a broken pipe.
    write_script(bin / "psql", "cat >/dev/null; echo 'psql:<stdin>:1: ERROR:  boom' >&2; exit 3\n");
    auto r = run_psql(paths, 55432, "pw", "SELECT;\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "passo psql falhou: código 3: psql:<stdin>:1: ERROR:  boom");
}

TEST_F(LocalPostgresTest, InitdbGetsItsEightArgumentsAndTheCLocale) {
    // SetUp writes no initdb, so the test supplies its own. It only records the call; the password
    // file is named in the arguments but need not exist.
    write_script(bin / "initdb", record + "exit 0\n");
    ASSERT_TRUE(run_initdb(paths));
    EXPECT_EQ(recorded(), (std::vector<std::string>{
                              pgdata() + "|--username=vexlo_admin|--pwfile=" + superuser_password_file(paths).string() +
                                  "|--auth-local=scram-sha-256|--auth-host=scram-sha-256|--encoding=UTF8"
                                  "|--locale-provider=builtin|--builtin-locale=C.UTF-8 LC_ALL=C PGPASSWORD=unset",
                          }));

    // Overwrites the recording script with one that fails, to check the message built from the
    // exit code and stderr.
    write_script(bin / "initdb", "echo 'initdb: error: directory exists' >&2\nexit 1\n");
    auto r = run_initdb(paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "passo initdb falhou: código 1: initdb: error: directory exists");
}

// The first line whose key is exactly "port" decides. If its value does not parse, the search ends
// there: "port 55433" followed by "port = 55434" gives no port, not 55434. Blanks around key and
// value, a leading plus and a carriage return are accepted; comments and longer keys such as
// "portx" are passed over.
TEST(ConfiguredPort, ReadsTheFirstPortLine) {
    struct Case {
        std::string conf;
        std::optional<uint16_t> port;
    };
    const std::vector<Case> cases = {
        {"listen_addresses = '127.0.0.1'\nport = 55433\n", 55433},
        {"port=55433\n", 55433},
        {"  port   =   +55433  \r\n", 55433},
        {"port 55433\nport = 55434\n", std::nullopt},
        {"port = abc\nport = 55434\n", std::nullopt},
        {"port = 70000\n", std::nullopt},
        {"port = -1\n", std::nullopt},
        {"port =\n", std::nullopt},
        {"# port = 1\nlisten_addresses = ''\n", std::nullopt},
        {"", std::nullopt},
        {"portx = 5\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, so no vexlo.conf is carried over from the one before.
        test::TempDataDir data;
        Paths paths = *Paths::from_env();
        write_file(database_dir(paths) / "vexlo.conf", c.conf);
        EXPECT_EQ(configured_port(paths), c.port) << c.conf;
    }
    test::TempDataDir data;
    EXPECT_EQ(configured_port(*Paths::from_env()), std::nullopt) << "no file";
}

TEST(SuperuserPassword, FirstLineWithoutItsLineEnd) {
    test::TempDataDir data;
    Paths paths = *Paths::from_env();
    write_file(superuser_password_file(paths), "abc123\r\nsecond\n");
    EXPECT_EQ(read_superuser_password(paths).value(), "abc123");
    // An empty file is readable, so it gives an empty password rather than an error.
    write_file(superuser_password_file(paths), "");
    EXPECT_EQ(read_superuser_password(paths).value(), "");
    write_file(superuser_password_file(paths), "noend");
    EXPECT_EQ(read_superuser_password(paths).value(), "noend");

    // A missing file is an error. Only the start of the message is compared, because the system's
    // own reason follows it.
    fs::remove(superuser_password_file(paths));
    auto r = read_superuser_password(paths);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("passo provision_database falhou: não foi possível ler " +
                                             superuser_password_file(paths).string() + ": "))
        << r.error().text();
}

TEST(ClusterInitialized, FollowsPgVersion) {
    test::TempDataDir data;
    Paths paths = *Paths::from_env();
    EXPECT_FALSE(cluster_initialized(paths));
    write_file(database_dir(paths) / "PG_VERSION", "17\n");
    EXPECT_TRUE(cluster_initialized(paths));
}

TEST(ParseU16, DigitsWithAnOptionalPlus) {
    EXPECT_EQ(parse_u16_decimal("9000"), 9000);
    EXPECT_EQ(parse_u16_decimal("+9000"), 9000);
    EXPECT_EQ(parse_u16_decimal("65535"), 65535);
    EXPECT_EQ(parse_u16_decimal("0"), 0);
    // The values around the limit are 65535, accepted above, and 65536, refused here. The
    // twenty-digit number does not fit in 64 bits either, so a parser that wraps around would be
    // caught.
    for (const char* bad : {"", "+", "++1", "-1", "65536", "70000", "12a", " 1", "1.5", "99999999999999999999"})
        EXPECT_EQ(parse_u16_decimal(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vexlo
