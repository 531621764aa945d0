#include "core/process_runner.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "platform/child_process.hpp"

namespace vexlo::core {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the child has ended, its outputs are read until they close or for this
// long at most: a grandchild that inherited them may hold them open for hours.
constexpr milliseconds final_drain_limit{250};

// Kills and reaps the child on any way out that has not reaped it already, so
// an error path never leaves a running child or a zombie behind. A child that
// leads a group of its own takes its group with it, while its pid (the group's
// id) is still its own.
class ChildReaper {
public:
    ChildReaper(int pid, bool group) : pid_(pid), group_(group) {}
    ~ChildReaper() {
        if (pid_ <= 0) return;
        end();
        (void)platform::wait_child(pid_);
    }
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;
    // Kills the child (with its group), which must still be reaped.
    void end() const {
        if (group_) (void)platform::kill_child_group(pid_);
        else (void)platform::kill_child(pid_);
    }
    void reaped() { pid_ = -1; }

private:
    int pid_;
    bool group_;
};

std::string first_non_blank_line(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!trim_unicode_whitespace(line).empty()) return std::string(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return "sem saída de erro";
}

milliseconds until(Clock::time_point t, Clock::time_point now) {
    if (t <= now) return milliseconds(0);
    // Rounded up, so a wait never ends just before the moment it waits for.
    return std::chrono::ceil<milliseconds>(t - now);
}

}  // namespace

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options, uint64_t timeout_ms) {
    // The limit counts from the start, so writing a large input cannot stretch it.
    const auto started = Clock::now();
    // About a century: far beyond any real limit, and far from overflowing the clock.
    const uint64_t capped_ms = std::min<uint64_t>(timeout_ms, 100ULL * 365 * 24 * 3600 * 1000);
    const auto deadline = started + milliseconds(capped_ms);

    platform::SpawnRequest request;
    request.program = program;
    request.args = args;
    request.env = options.env;
    request.inherit_environment = options.inherit_environment;
    request.new_process_group = options.own_process_group;
    request.cwd = options.cwd;
    request.stdin_to = options.stdin_bytes ? platform::ChildStdio::pipe() : platform::ChildStdio::null_device();
    request.stdout_to = platform::ChildStdio::pipe();
    request.stderr_to = platform::ChildStdio::pipe();

    auto child = platform::spawn_child(request);
    if (!child)
        return fail(
            Error::step_failed(program, fmt::format("não foi possível iniciar: {}", os_error_text(child.error()))));
    const int pid = child->pid;
    const bool group = options.own_process_group;
    ChildReaper reaper(pid, group);

    if (options.stdin_bytes && !child->stdin_pipe.valid())
        return fail(Error::step_failed(program, "stdin não foi aberto"));

    platform::ChildPipes pipes(*child, options.stdin_bytes.value_or(std::string()));
    if (options.output_limit) pipes.limit_output(*options.output_limit);

    platform::ChildExit exit;
    while (true) {
        // A group leader is seen to end before it is reaped, so its group is
        // ended while its id still names it.
        if (group) {
            auto ended = platform::child_has_ended(pid);
            if (!ended) {
                reaper.reaped();
                return fail(Error::io(ended.error()));
            }
            if (*ended) reaper.end();
        }
        auto status = platform::try_wait_child(pid);
        if (!status) {
            // Nothing left to kill or reap under this pid.
            reaper.reaped();
            return fail(Error::io(status.error()));
        }
        if (*status) {
            reaper.reaped();
            exit = **status;
            break;
        }
        if (pipes.output_overflowed())
            return fail(Error::step_failed(program, fmt::format("escreveu mais de {} bytes e foi encerrado",
                                                                *options.output_limit)));
        auto now = Clock::now();
        if (now >= deadline) {
            // The child alone (what it started on its own is its business), or
            // its whole group when it leads one.
            reaper.end();
            (void)platform::wait_child(pid);
            reaper.reaped();
            return fail(Error::step_failed(program, fmt::format("excedeu {} ms e foi encerrado", timeout_ms)));
        }
        if (auto ec = pipes.pump(pipes.max_wait(until(deadline, now)))) return fail(Error::io(ec));
    }

    pipes.child_reaped();
    const auto drain_end = Clock::now() + final_drain_limit;
    while (!pipes.outputs_closed()) {
        auto now = Clock::now();
        if (now >= drain_end) break;
        if (auto ec = pipes.pump(until(drain_end, now))) return fail(Error::io(ec));
    }
    if (pipes.output_overflowed())
        return fail(Error::step_failed(program, fmt::format("escreveu mais de {} bytes e foi encerrado",
                                                            *options.output_limit)));

    ProcessOutput output;
    output.stdout_text = decode_utf8_lossy(pipes.stdout_bytes());
    output.stderr_text = decode_utf8_lossy(pipes.stderr_bytes());
    output.code = exit.code;
    return output;
}

Result<ProcessOutput> ensure_process_success(std::string_view step, ProcessOutput output) {
    if (output.code && *output.code == 0) return output;
    // A run always has a code; an output made up without one still fails readably.
    int32_t code = output.code.value_or(-1);
    return fail(Error::step_failed(std::string(step),
                                   fmt::format("código {}: {}", code, first_non_blank_line(output.stderr_text))));
}

}  // namespace vexlo::core
