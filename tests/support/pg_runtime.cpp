/*
 * Finds the shared PostgreSQL runtime, links it into a test's data directory and stops the server
 * a test leaves running.
 */
#include "support/pg_runtime.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "supervise/local_postgres.hpp"

namespace vexlo::test {

namespace fs = std::filesystem;

fs::path pg_runtime_source() {
    // An empty variable counts as unset.
    if (const char* v = std::getenv("VEXLO_PG_RUNTIME"); v && *v) return v;
    return "/var/cache/vexlo-test/pg17/runtime/postgres";
}

bool pg_runtime_available() {
    std::error_code ec;
    for (const char* t : {"initdb", "pg_ctl", "postgres", "psql"})
        if (!fs::is_regular_file(pg_runtime_source() / "bin" / t, ec)) return false;
    return true;
}

void install_pg_runtime(const fs::path& data_root) {
    fs::create_directories(data_root / "runtime");
    // Throws when the link already exists, so it takes one call per data root.
    fs::create_directory_symlink(pg_runtime_source(), data_root / "runtime" / "postgres");
}

// The result of pg_ctl is dropped, as a destructor has no caller to report to.
PgServerGuard::~PgServerGuard() {
    // Immediate mode: the test is over, nothing needs a clean checkpoint.
    if (supervise::local_database_running(paths_))
        (void)supervise::run_pg_ctl(paths_, {"--mode=immediate", "--wait", "stop"});
}

}  // namespace vexlo::test
