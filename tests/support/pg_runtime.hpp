// The PostgreSQL runtime of the database tests. scripts/setup lays out one shared
// copy outside the checkout; each test links it into its own data directory as
// runtime/postgres, so the launcher finds it where an installed runtime lives.
//
// initdb and pg_ctl refuse to run as root. A test program that runs them starts
// with rerun_unprivileged_if_root (support/unprivileged.hpp): as root it runs itself again as "nobody" from
// a world-readable temporary folder and hands back that run's exit code, so the
// launcher's own code runs unchanged, as the unprivileged shop user it serves.
#pragma once

#include <filesystem>
#include <optional>

#include "core/paths.hpp"
#include "support/unprivileged.hpp"

namespace vexlo::test {

namespace fs = std::filesystem;

// VEXLO_PG_RUNTIME when set, else the folder that scripts/setup fills.
fs::path pg_runtime_source();
// The shared runtime holds initdb, pg_ctl, postgres and psql.
bool pg_runtime_available();
// Links <root>/runtime/postgres to the shared runtime (creating runtime/).
void install_pg_runtime(const fs::path& data_root);

// Stops the server of a test's cluster when the test ends, whatever happened.
class PgServerGuard {
public:
    explicit PgServerGuard(core::Paths paths) : paths_(std::move(paths)) {}
    ~PgServerGuard();
    PgServerGuard(const PgServerGuard&) = delete;
    PgServerGuard& operator=(const PgServerGuard&) = delete;

private:
    core::Paths paths_;
};

}  // namespace vexlo::test
