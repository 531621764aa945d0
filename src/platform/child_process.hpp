// Starting child programs without a shell. Both the runner of auxiliary tools
// (which talks to the child through pipes) and the start of detached apps
// (which sends the child's output to a log file) go through spawn_child, so
// every child gets the same hygiene: no launcher descriptor leaks into it, its
// signal dispositions and mask are the defaults, and a failure to start it is
// reported by the launcher as an errno instead of by a half-started child.
//
// The caller owns the child it started: it must reap it (wait_child, or
// try_wait_child until it reports an end), else the pid stays a zombie.
//
// The pids started here and not yet reaped are kept in one table held in a
// function static and never destroyed (threads may spawn until the process
// exits): a wait must know a child of this process from one a library started,
// whatever part of the launcher started it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/native_handle.hpp"

namespace vexlo::platform {

// An owned descriptor (a pipe end, a log file), closed when the object goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(NativeHandle fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, kNoHandle)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, kNoHandle));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    NativeHandle get() const { return fd_; }
    bool valid() const { return fd_ != kNoHandle; }
    NativeHandle release() { return std::exchange(fd_, kNoHandle); }
    void reset(NativeHandle fd = kNoHandle);

private:
    NativeHandle fd_ = kNoHandle;
};

// Where one of the child's standard streams goes.
struct ChildStdio {
    enum class Kind {
        null_device,     // /dev/null
        pipe,            // a pipe whose other end the launcher gets back
        file,            // a file opened by spawn_child (created when missing)
        descriptor,      // a descriptor the caller already holds (not taken over)
        same_as_stdout,  // stderr only: wherever stdout goes (2>&1)
    };
    Kind kind = Kind::null_device;
    std::filesystem::path path;   // file
    bool truncate = false;        // file: empty it first, else append
    NativeHandle fd = kNoHandle;  // descriptor

    static ChildStdio null_device() { return {}; }
    static ChildStdio pipe() { return of(Kind::pipe); }
    static ChildStdio append_to(std::filesystem::path p) {
        ChildStdio s = of(Kind::file);
        s.path = std::move(p);
        return s;
    }
    static ChildStdio truncate_to(std::filesystem::path p) {
        ChildStdio s = append_to(std::move(p));
        s.truncate = true;
        return s;
    }
    static ChildStdio from_descriptor(NativeHandle fd) {
        ChildStdio s = of(Kind::descriptor);
        s.fd = fd;
        return s;
    }
    static ChildStdio same_as_stdout() { return of(Kind::same_as_stdout); }

private:
    static ChildStdio of(Kind k) {
        ChildStdio s;
        s.kind = k;
        return s;
    }
};

struct SpawnRequest {
    // A path (anything holding "/"), or a name looked up in the child's PATH
    // (the override in env when there is one, else the launcher's).
    std::string program;
    std::vector<std::string> args;  // after argv[0], which is program
    // Set in the child on top of the launcher's environment (a later pair wins).
    std::vector<std::pair<std::string, std::string>> env;
    // False: the child gets env alone, nothing of the launcher's environment
    // (no display, no session bus, no credentials the launcher was handed).
    bool inherit_environment = true;
    std::optional<std::filesystem::path> cwd;
    ChildStdio stdin_to = ChildStdio::null_device();
    ChildStdio stdout_to = ChildStdio::null_device();
    ChildStdio stderr_to = ChildStdio::null_device();
    // Start the child in a session (and process group) of its own, so that it
    // outlives the launcher's terminal and can be signalled as a group.
    bool new_session = false;
    // Start the child as the leader of a process group of its own (in the
    // launcher's session), so that it and whatever it starts can be ended together.
    bool new_process_group = false;
};

// A started child. The pipe ends are valid only for streams asked as pipe;
// they are close-on-exec on the launcher's side.
struct SpawnedChild {
    int pid = -1;
    UniqueFd stdin_pipe;   // write end
    UniqueFd stdout_pipe;  // read end
    UniqueFd stderr_pipe;  // read end
};

// Starts the child. A program that cannot be found or executed, a missing
// working folder or a log file that cannot be opened come back as the errno.
[[nodiscard]] std::expected<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& request);

// How a child ended.
struct ChildExit {
    int code = 0;    // exit code; 128 + signal number when killed by a signal
    int signal = 0;  // the signal that ended it, 0 when it exited
};

// Reaps the child if it has ended, without waiting. Empty while it runs.
[[nodiscard]] std::expected<std::optional<ChildExit>, std::error_code> try_wait_child(int pid);
// Waits until the child ends and reaps it.
[[nodiscard]] std::expected<ChildExit, std::error_code> wait_child(int pid);
// SIGKILL to the child alone (not its group). The child must still be reaped.
std::error_code kill_child(int pid);
// SIGKILL to every process of the group the child leads (new_process_group).
// Called before the child is reaped, the group's id cannot name anyone else.
std::error_code kill_child_group(int pid);
// Whether the child has ended, without reaping it: its pid (and so its group's
// id) stays its own until wait_child or try_wait_child takes it.
[[nodiscard]] std::expected<bool, std::error_code> child_has_ended(int pid);

// The children started through spawn_child (or adopted, below) that have not
// been reaped through try_wait_child or wait_child yet: every other child of
// the launcher was started by a library it uses, which reaps it itself.
std::vector<int> children_started_here();

// Once the launcher has replaced its program in place (its own update), the
// children of the program before are still its children, but whoever waited
// for them (a reaper thread, the toolkit) went with that program: each one is
// taken over as if started here and reaped in the background once it ends.
// Called once, at the start, before anything else starts a child.
void adopt_inherited_children();

// Moves bytes between the launcher and a child's pipes: feeds input to the
// child's stdin while both outputs are read, so neither side can block the
// other on a full pipe. It also watches the child's pidfd, so a caller learns
// of the child's end at once instead of by polling.
class ChildPipes {
public:
    // Takes over the pipe ends of child (those that are valid).
    ChildPipes(SpawnedChild& child, std::string input);
    ChildPipes(const ChildPipes&) = delete;
    ChildPipes& operator=(const ChildPipes&) = delete;

    // Waits up to timeout for any pipe to be ready (or the child to end) and
    // moves what can be moved without blocking. A child that stopped reading its
    // input (broken pipe) just ends the input. Errors are the errno of the pipe.
    [[nodiscard]] std::error_code pump(std::chrono::milliseconds timeout);
    // Both outputs reached end of file (every holder of their write ends closed them).
    bool outputs_closed() const { return !out_.valid() && !err_.valid(); }
    // Once the child is reaped: stop feeding input and stop watching its pidfd.
    void child_reaped() {
        in_.reset();
        pidfd_.reset();
    }
    // The most time pump may sleep before a caller without a pidfd must check the
    // child itself.
    std::chrono::milliseconds max_wait(std::chrono::milliseconds wanted) const;
    // Keeps at most limit bytes of each output: a stream that brings more stops
    // being read, and output_overflowed() tells so.
    void limit_output(size_t limit) { output_limit_ = limit; }
    bool output_overflowed() const { return overflowed_; }

    std::string& stdout_bytes() { return out_bytes_; }
    std::string& stderr_bytes() { return err_bytes_; }

private:
    UniqueFd in_, out_, err_, pidfd_;
    std::string input_;
    size_t written_ = 0;
    std::string out_bytes_, err_bytes_;
    bool child_ended_ = false;
    size_t output_limit_ = SIZE_MAX;
    bool overflowed_ = false;
};

}  // namespace vexlo::platform
