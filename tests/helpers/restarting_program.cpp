// A program that replaces itself in place, as the launcher does after its own
// update, while children of its own are still running: one started through
// spawn_child, one forked the way a library starts its helpers. Each ends a
// moment later, after the new start has taken over.
//
//   restarting_program <folder>
//
// First start (no <folder>/restarted yet): starts both children, writes
// <folder>/restarted and restarts with the same arguments. New start: takes
// the children over (adopt_inherited_children, as the launcher's start-up
// does), waits until none is left, and prints "reaped" (exit 0); a child
// still there after the bound is printed as "left <pid> <state>" (exit 1).
// Exits 2 when a step fails.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/file.hpp"
#include "platform/proc.hpp"
#include "platform/self_exe.hpp"

namespace fs = std::filesystem;
using namespace vexlo;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path marker = fs::path(argv[1]) / "restarted";
    std::error_code ec;
    if (!fs::exists(marker, ec)) {
        platform::SpawnRequest request;
        request.program = "sleep";
        request.args = {"1"};
        if (!platform::spawn_child(request)) return 2;
        const pid_t forked = ::fork();
        if (forked < 0) return 2;
        if (forked == 0) {
            timespec pause{1, 0};
            ::nanosleep(&pause, nullptr);
            ::_exit(0);
        }
        if (platform::write_file(marker, "")) return 2;
        const std::error_code failed = platform::restart_self();
        std::fprintf(stderr, "restart failed: %s\n", failed.message().c_str());
        return 2;
    }

    platform::adopt_inherited_children();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!platform::child_processes().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto left = platform::child_processes();
    for (const auto& child : left) {
        auto st = platform::read_process_stat(child.pid);
        std::printf("left %u %c\n", child.pid, st ? st->state : '?');
    }
    if (!left.empty()) return 1;
    std::printf("reaped\n");
    return 0;
}
