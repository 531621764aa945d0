// The runtimes installed for real: the PostgreSQL 17 runtime of the database
// tests and Debian's own node binary, each packed into a signed tar.gz, served
// from a loopback server and run after the install. As root this program runs
// itself again as "nobody": initdb and pg_ctl refuse root, and the launcher
// runs as the shop's own user anyway.
#include <gtest/gtest.h>

#include "core/markers.hpp"
#include "core/process_runner.hpp"
#include "core/sha256.hpp"
#include "install/launcher_settings.hpp"
#include "install/runtimes.hpp"
#include "supervise/db_provision.hpp"
#include "supervise/local_postgres.hpp"
#include "supervise/maintenance.hpp"
#include "support/archive_maker.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/pg_runtime.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::supervise;

using namespace vexlo::core;

using test::read_file;

std::string version_output(const fs::path& program) {
    auto out = run_process(program.string(), {"--version"}, {}, 60000);
    if (!out) return "não rodou: " + out.error().text();
    return out->code == 0 ? out->stdout_text : "saiu com " + std::to_string(out->code.value_or(-1));
}

class RealRuntimeTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    Paths paths = *Paths::from_env();
    test::HttpServer server;
    test::MinisignSigner signer;
    test::TempDir work;
    std::shared_ptr<Maintenance> maintenance = std::make_shared<Maintenance>();
    std::shared_ptr<CancelFlags> flags = std::make_shared<CancelFlags>();
    AppHandle app{[](const std::string&, const std::string&) { return true; }};

    void SetUp() override {
        register_settings(app);
        app.manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()}));
        app.manage(maintenance);
        app.manage(flags);
        app.set_paths(paths);
    }

    // Packs dir without compressing (these are tens of megabytes) and serves it signed.
    RuntimeRequest publish(const fs::path& dir, const std::string& version) {
        const fs::path file = work.path() / ("pkg-" + version + ".tar.gz");
        test::make_tar_gz_from_dir(file, dir, 0);
        return serve(file, version);
    }
    RuntimeRequest serve(const fs::path& file, const std::string& version) {
        const std::string bytes = read_file(file);
        const std::string route = "/runtime-" + version + ".tar.gz";
        server.serve_file(route, file);
        return RuntimeRequest{version, "rel-" + version, server.url(route), sha256_hex(bytes), signer.sign(bytes)};
    }

    std::expected<void, std::string> install(const std::string& platform, const RuntimeRequest& req) {
        // No stop function passed: the launcher's own stop of the local database runs.
        auto r = install_runtime(app, platform, req);
        if (!r) return std::unexpected(r.error().text());
        return {};
    }
};

TEST_F(RealRuntimeTest, DebianNodeBinaryInstallsAndRuns) {
    const fs::path pkg = work.path() / "node-pkg";
    fs::create_directories(pkg / "bin");
    fs::copy_file("/usr/bin/node", pkg / "bin/node");
    auto r = install("vexlo-node", publish(pkg, "22.11.0"));
    ASSERT_TRUE(r) << r.error();

    const fs::path node = paths.root / "runtime/node/bin/node";
    EXPECT_FALSE(fs::is_symlink(node));
    EXPECT_EQ(version_output(node), version_output("/usr/bin/node"));
    EXPECT_EQ(read_runtime_marker(paths, node_runtime())->version, "22.11.0");
    EXPECT_FALSE(fs::exists(paths.root / "downloads/vexlo-node_22.11.0.tar.gz"));
    EXPECT_FALSE(fs::exists(paths.root / "downloads/vexlo-node_22.11.0"));

    ASSERT_TRUE(uninstall_runtime(paths, node_runtime()));
    EXPECT_FALSE(fs::exists(paths.root / "runtime/node"));
}

TEST_F(RealRuntimeTest, PostgresInstallsRunsIsReplacedUnderARunningServerAndUninstalls) {
    ASSERT_TRUE(test::pg_runtime_available())
        << "PostgreSQL test runtime missing at " << test::pg_runtime_source() << ": run scripts/setup";
    test::PgServerGuard guard{paths};

    // The shared runtime links psql to the system's client; a package carries the file itself.
    const fs::path pkg = work.path() / "pg-pkg";
    fs::copy(test::pg_runtime_source(), pkg, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(pkg / "bin/psql");
    fs::copy_file(fs::canonical(test::pg_runtime_source() / "bin/psql"), pkg / "bin/psql");
    const fs::path archive = work.path() / "pg.tar.gz";
    test::make_tar_gz_from_dir(archive, pkg, 0);
    fs::remove_all(pkg);

    auto r = install("vexlo-postgres", serve(archive, "17.12.0"));
    ASSERT_TRUE(r) << r.error();
    const fs::path pg_ctl = paths.root / "runtime/postgres/bin/pg_ctl";
    EXPECT_EQ(version_output(pg_ctl).rfind("pg_ctl (PostgreSQL) 17.", 0), 0u) << version_output(pg_ctl);
    EXPECT_FALSE(fs::exists(paths.root / "downloads/vexlo-postgres_17.12.0"));

    // A cluster served by the installed runtime.
    auto port = provision_local_database(paths, "vexlo-edge");
    ASSERT_TRUE(port) << port.error().text();
    ASSERT_TRUE(local_database_running(paths));

    // Reinstalling stops the server before its folder goes; it is not started again here.
    r = install("vexlo-postgres", serve(archive, "17.12.1"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(local_database_running(paths));
    EXPECT_FALSE(fs::exists(database_dir(paths) / "postmaster.pid"));
    EXPECT_EQ(read_runtime_marker(paths, postgres_runtime())->version, "17.12.1");
    EXPECT_EQ(version_output(pg_ctl).rfind("pg_ctl (PostgreSQL) 17.", 0), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(paths.root / "runtime"), fs::directory_iterator()), 1);

    // The new runtime serves the same cluster; uninstalling stops it and keeps the data.
    ASSERT_TRUE(ensure_local_database_running(paths));
    ASSERT_TRUE(local_database_running(paths));
    ASSERT_TRUE(uninstall_runtime(paths, postgres_runtime()));
    EXPECT_FALSE(fs::exists(database_dir(paths) / "postmaster.pid"));
    EXPECT_FALSE(fs::exists(paths.root / "runtime/postgres"));
    EXPECT_TRUE(fs::is_regular_file(database_dir(paths) / "PG_VERSION"));
}

}  // namespace
}  // namespace vexlo

int main(int argc, char** argv) {
    if (auto code = vexlo::test::rerun_unprivileged_if_root(argc, argv)) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
