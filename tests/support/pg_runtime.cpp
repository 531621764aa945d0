#include "support/pg_runtime.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/self_exe.hpp"
#include "supervise/local_postgres.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::test {

fs::path pg_runtime_source() {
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
    fs::create_directory_symlink(pg_runtime_source(), data_root / "runtime" / "postgres");
}

bool running_as_root() {
    // The effective uid is the second number of the "Uid:" line.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            unsigned real = 0, effective = 1;
            fields >> real >> effective;
            return effective == 0;
        }
    }
    return false;
}

std::optional<int> rerun_unprivileged_if_root(int argc, char** argv) {
    if (!running_as_root()) return std::nullopt;
    auto self = platform::current_exe_path();
    if (!self) {
        std::fprintf(stderr, "pg_runtime: cannot find the test program's own path\n");
        return 1;
    }
    // The checkout may sit where nobody cannot enter: the program is copied to a
    // folder all can read, and its temporary files go to a sticky world-writable one.
    TempDir holder("vexlo-pg-run");
    const fs::path base = holder.path();
    const fs::path prog = base / self->filename();
    const fs::path tmp = base / "tmp";
    int code = 1;
    try {
        fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(*self, prog);
        fs::permissions(prog, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(tmp);
        fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);

        platform::SpawnRequest req;
        req.program = "setpriv";
        req.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", prog.string()};
        for (int i = 1; i < argc; ++i) req.args.emplace_back(argv[i]);
        req.env = {{"TMPDIR", tmp.string()}, {"HOME", tmp.string()}};
        req.stdout_to = platform::ChildStdio::from_descriptor(1);
        req.stderr_to = platform::ChildStdio::from_descriptor(2);
        std::fflush(stdout);
        std::fflush(stderr);
        auto child = platform::spawn_child(req);
        if (!child) {
            std::fprintf(stderr, "pg_runtime: cannot start setpriv: %s\n", child.error().message().c_str());
        } else if (auto exit = platform::wait_child(child->pid)) {
            code = exit->code;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pg_runtime: %s\n", e.what());
    }
    return code;
}

PgServerGuard::~PgServerGuard() {
    // Immediate mode: the test is over, nothing needs a clean checkpoint.
    if (local_database_running(paths_)) (void)run_pg_ctl(paths_, {"--mode=immediate", "--wait", "stop"});
}

}  // namespace vexlo::test
