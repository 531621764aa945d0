#include "platform/child_process.hpp"
#include "platform/env.hpp"
#include "platform/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace vexlo::platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Pids of the children started here and not reaped yet. A pid is entered once
// spawn returned it and left once a wait collected it, so a library's child
// that reuses a reaped pid later is not taken for one of ours.
struct StartedHere {
    std::mutex mu;
    std::unordered_set<int> pids;
};

StartedHere& started_here() {
    static StartedHere* table = new StartedHere();  // threads may spawn until the very end
    return *table;
}

void note_started(int pid) {
    auto& t = started_here();
    std::lock_guard lock(t.mu);
    t.pids.insert(pid);
}

void note_reaped(int pid) {
    auto& t = started_here();
    std::lock_guard lock(t.mu);
    t.pids.erase(pid);
}

// posix_spawn's objects have C lifetimes; these close them on every way out.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Descriptors 0-2 of the launcher could be overwritten by an earlier dup2 of the
// file actions; a copy above them keeps every source intact until it is used.
std::expected<UniqueFd, std::error_code> copy_above_std(int fd) {
    int c = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (c < 0) return std::unexpected(errno_code(errno));
    return UniqueFd(c);
}

// Sets up one standard stream of the child. Descriptors the child end needs
// are kept in `keep` until the spawn has happened.
std::error_code plan_stream(const ChildStdio& how, int target, FileActions& fa, std::vector<UniqueFd>& keep,
                            UniqueFd& launcher_end) {
    switch (how.kind) {
        case ChildStdio::Kind::null_device: {
            int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
            return errno_code(posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", flags, 0));
        }
        case ChildStdio::Kind::pipe: {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return errno_code(errno);
            UniqueFd rd(p[0]), wr(p[1]);
            UniqueFd child_end;
            if (target == STDIN_FILENO) {
                child_end = std::move(rd);
                launcher_end = std::move(wr);
            } else {
                child_end = std::move(wr);
                launcher_end = std::move(rd);
            }
            if (child_end.get() < 3) {
                auto c = copy_above_std(child_end.get());
                if (!c) return c.error();
                child_end = std::move(*c);
            }
            if (int e = posix_spawn_file_actions_adddup2(&fa.fa, child_end.get(), target)) return errno_code(e);
            keep.push_back(std::move(child_end));
            return {};
        }
        case ChildStdio::Kind::file: {
            int flags = O_CLOEXEC;
            if (target == STDIN_FILENO) flags |= O_RDONLY;
            else flags |= O_WRONLY | O_CREAT | (how.truncate ? O_TRUNC : O_APPEND);
            UniqueFd f(::open(how.path.c_str(), flags, 0600));
            if (!f.valid()) return errno_code(errno);
            if (f.get() < 3) {
                auto c = copy_above_std(f.get());
                if (!c) return c.error();
                f = std::move(*c);
            }
            if (int e = posix_spawn_file_actions_adddup2(&fa.fa, f.get(), target)) return errno_code(e);
            keep.push_back(std::move(f));
            return {};
        }
        case ChildStdio::Kind::descriptor: {
            if (how.fd < 0) return errno_code(EBADF);
            int src = how.fd;
            if (src < 3 && src != target) {
                auto c = copy_above_std(src);
                if (!c) return c.error();
                src = c->get();
                keep.push_back(std::move(*c));
            }
            // dup2 onto itself clears close-on-exec in glibc, as it should.
            return errno_code(posix_spawn_file_actions_adddup2(&fa.fa, src, target));
        }
        case ChildStdio::Kind::same_as_stdout:
            if (target != STDERR_FILENO) return errno_code(EINVAL);
            return errno_code(posix_spawn_file_actions_adddup2(&fa.fa, STDOUT_FILENO, STDERR_FILENO));
    }
    return errno_code(EINVAL);
}

// The launcher's environment with the overrides on top; a later override wins.
std::expected<std::vector<std::string>, std::error_code> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides, bool inherit) {
    for (const auto& [name, value] : overrides)
        if (!environment_entry_acceptable(name, value)) return std::unexpected(errno_code(EINVAL));
    auto overridden = [&](std::string_view name) {
        return std::any_of(overrides.begin(), overrides.end(), [&](const auto& p) { return p.first == name; });
    };
    std::vector<std::string> env;
    for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos && overridden(entry.substr(0, eq))) continue;
        env.emplace_back(entry);
    }
    for (size_t i = 0; i < overrides.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < overrides.size(); ++j) later = later || overrides[j].first == overrides[i].first;
        if (!later) env.push_back(overrides[i].first + "=" + overrides[i].second);
    }
    return env;
}

std::optional<std::string> child_path(const SpawnRequest& r) {
    std::optional<std::string> path;
    for (const auto& [name, value] : r.env)
        if (name == "PATH") path = value;
    if (path) return path;
    if (const char* p = std::getenv("PATH")) return std::string(p);
    return std::nullopt;
}

// The candidates a name resolves to, in search order (as execvp does it).
std::vector<std::string> candidates(const SpawnRequest& r) {
    if (r.program.find('/') != std::string::npos) return {r.program};
    std::string path = child_path(r).value_or("/bin:/usr/bin");
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        out.push_back(dir.empty() ? r.program : dir + "/" + r.program);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

int wait_status(int pid, int options, int& status) {
    while (true) {
        int r = ::waitpid(pid, &status, options);
        if (r >= 0) return r;
        if (errno != EINTR) return -1;
    }
}

ChildExit decode_status(int status) {
    if (WIFEXITED(status)) return {.code = WEXITSTATUS(status), .signal = 0};
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return {.code = 128 + sig, .signal = sig};
}

// A program file that was just written may still be open for writing in the
// short-lived copy of the launcher that another thread's spawn is turning into
// its child; exec then fails with ETXTBSY until that copy reaches its exec.
// The condition passes within milliseconds, so it is retried briefly.
int spawn_retrying_busy(pid_t& pid, const std::string& path, const FileActions& fa, const SpawnAttr& sa,
                        const std::vector<char*>& argv, const std::vector<char*>& envp) {
    int e = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        e = posix_spawn(&pid, path.c_str(), &fa.fa, &sa.attr, argv.data(), envp.data());
        if (e != ETXTBSY) return e;
        long ms = std::min(1L << attempt, 20L);
        timespec pause{0, ms * 1000000L};
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    return e;
}

}  // namespace

std::expected<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& r) {
    if (r.program.empty()) return std::unexpected(errno_code(ENOENT));
    if (has_nul(r.program)) return std::unexpected(errno_code(EINVAL));
    for (const auto& a : r.args)
        if (has_nul(a)) return std::unexpected(errno_code(EINVAL));
    auto env = child_environment(r.env, r.inherit_environment);
    if (!env) return std::unexpected(env.error());

    FileActions fa;
    SpawnAttr sa;
    std::vector<UniqueFd> keep;
    SpawnedChild child;

    if (r.cwd) {
        if (has_nul(r.cwd->native())) return std::unexpected(errno_code(EINVAL));
        if (int e = posix_spawn_file_actions_addchdir_np(&fa.fa, r.cwd->c_str())) return std::unexpected(errno_code(e));
    }
    if (auto ec = plan_stream(r.stdin_to, STDIN_FILENO, fa, keep, child.stdin_pipe)) return std::unexpected(ec);
    if (auto ec = plan_stream(r.stdout_to, STDOUT_FILENO, fa, keep, child.stdout_pipe)) return std::unexpected(ec);
    if (auto ec = plan_stream(r.stderr_to, STDERR_FILENO, fa, keep, child.stderr_pipe)) return std::unexpected(ec);
    // Descriptors that some library opened without close-on-exec stay behind too.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3)) return std::unexpected(errno_code(e));

    // The launcher may ignore SIGPIPE or block signals in this thread; the child
    // starts from the defaults a program expects.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (r.new_session) flags |= POSIX_SPAWN_SETSID;
    if (r.new_process_group && !r.new_session) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (int e = posix_spawnattr_setpgroup(&sa.attr, 0)) return std::unexpected(errno_code(e));
    }
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    if (int e = posix_spawnattr_setflags(&sa.attr, flags)) return std::unexpected(errno_code(e));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(r.program.c_str()));
    for (const auto& a : r.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : *env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int denied = 0;
    int last = ENOENT;
    for (const auto& path : candidates(r)) {
        // Skip absent absolute candidates without starting a process for them.
        struct stat st;
        if (path.front() == '/' && r.program.find('/') == std::string::npos && ::stat(path.c_str(), &st) != 0) {
            if (errno == EACCES) denied = EACCES;
            continue;
        }
        pid_t pid = -1;
        int e = spawn_retrying_busy(pid, path, fa, sa, argv, envp);
        if (e == 0) {
            child.pid = pid;
            note_started(pid);
            return child;
        }
        last = e;
        if (r.program.find('/') != std::string::npos) break;
        // As execvp: keep searching past names that are not there or not allowed.
        if (e == EACCES) denied = EACCES;
        else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) break;
    }
    if (r.program.find('/') == std::string::npos && (last == ENOENT || last == ENOTDIR) && denied) last = denied;
    return std::unexpected(errno_code(last));
}

std::expected<std::optional<ChildExit>, std::error_code> try_wait_child(int pid) {
    int status = 0;
    int r = wait_status(pid, WNOHANG, status);
    if (r < 0) {
        const int e = errno;
        if (e == ECHILD) note_reaped(pid);
        return std::unexpected(errno_code(e));
    }
    if (r == 0) return std::optional<ChildExit>();
    note_reaped(pid);
    return std::optional<ChildExit>(decode_status(status));
}

std::expected<ChildExit, std::error_code> wait_child(int pid) {
    int status = 0;
    if (wait_status(pid, 0, status) < 0) {
        const int e = errno;
        if (e == ECHILD) note_reaped(pid);
        return std::unexpected(errno_code(e));
    }
    note_reaped(pid);
    return decode_status(status);
}

std::vector<int> children_started_here() {
    auto& t = started_here();
    std::lock_guard lock(t.mu);
    return {t.pids.begin(), t.pids.end()};
}

void adopt_inherited_children() {
    for (const ProcessRef& child : child_processes()) {
        note_started(static_cast<int>(child.pid));
        reap_in_background(static_cast<int>(child.pid));
    }
}

std::error_code kill_child(int pid) {
    if (pid <= 0) return errno_code(EINVAL);
    if (::kill(pid, SIGKILL) != 0) return errno_code(errno);
    return {};
}

std::error_code kill_child_group(int pid) {
    // Never the launcher's own group, nor every process it may signal.
    if (pid <= 1 || pid == ::getpgrp()) return errno_code(EINVAL);
    if (::kill(-pid, SIGKILL) != 0) return errno_code(errno);
    return {};
}

std::expected<bool, std::error_code> child_has_ended(int pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return std::unexpected(errno_code(errno));
    }
    return info.si_pid != 0;
}

namespace {

void set_nonblocking(const UniqueFd& fd) {
    if (!fd.valid()) return;
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the
// launcher. It is held back in this thread only, and a SIGPIPE that the write
// raised is taken off again, so the rest of the process keeps its dispositions.
ssize_t write_without_sigpipe(int fd, const char* data, size_t len) {
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

// Reads what the pipe holds now; end of file closes it. Beyond limit bytes the
// stream is no longer read (overflowed).
std::error_code read_available(UniqueFd& fd, std::string& into, size_t limit, bool& overflowed) {
    char buf[65536];
    // Bounded per call so one busy stream cannot starve the others.
    for (int round = 0; round < 16; ++round) {
        if (into.size() >= limit) {
            // One byte past the limit tells whether more was coming.
            char extra = 0;
            const ssize_t n = ::read(fd.get(), &extra, 1);
            if (n > 0) {
                overflowed = true;
                fd.reset();
                return {};
            }
            if (n == 0) fd.reset();
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno_code(errno);
            return {};
        }
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - into.size()));
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            fd.reset();
            return {};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return errno_code(errno);
    }
    return {};
}

}  // namespace

ChildPipes::ChildPipes(SpawnedChild& child, std::string input)
    : in_(std::move(child.stdin_pipe)),
      out_(std::move(child.stdout_pipe)),
      err_(std::move(child.stderr_pipe)),
      input_(std::move(input)) {
    set_nonblocking(in_);
    set_nonblocking(out_);
    set_nonblocking(err_);
    if (input_.empty()) in_.reset();
    // pidfds are close-on-exec from birth. The child is not reaped yet, so its
    // pid cannot have been reused. Without them (old kernels) callers poll.
    if (child.pid > 0) pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
}

std::chrono::milliseconds ChildPipes::max_wait(std::chrono::milliseconds wanted) const {
    if (pidfd_.valid() && !child_ended_) return wanted;
    return std::min(wanted, std::chrono::milliseconds(20));
}

std::error_code ChildPipes::pump(std::chrono::milliseconds timeout) {
    pollfd fds[4];
    UniqueFd* owners[4];
    nfds_t n = 0;
    auto add = [&](UniqueFd& fd, short events) {
        if (!fd.valid()) return;
        fds[n] = {fd.get(), events, 0};
        owners[n] = &fd;
        ++n;
    };
    add(in_, POLLOUT);
    add(out_, POLLIN);
    add(err_, POLLIN);
    if (!child_ended_) add(pidfd_, POLLIN);

    long long ms = std::clamp<long long>(timeout.count(), 0, 24LL * 3600 * 1000);
    int r = ::poll(fds, n, static_cast<int>(ms));
    if (r < 0) return errno == EINTR ? std::error_code() : errno_code(errno);
    if (r == 0) return {};

    for (nfds_t i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        UniqueFd& fd = *owners[i];
        if (&fd == &in_) {
            size_t chunk = std::min<size_t>(input_.size() - written_, 65536);
            ssize_t w = write_without_sigpipe(in_.get(), input_.data() + written_, chunk);
            if (w < 0) {
                if (errno == EPIPE) {
                    // The child stopped reading; its exit status tells the rest.
                    in_.reset();
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    return errno_code(errno);
                }
            } else {
                written_ += static_cast<size_t>(w);
                if (written_ == input_.size()) in_.reset();
            }
        } else if (&fd == &out_) {
            if (auto ec = read_available(out_, out_bytes_, output_limit_, overflowed_)) return ec;
        } else if (&fd == &err_) {
            if (auto ec = read_available(err_, err_bytes_, output_limit_, overflowed_)) return ec;
        } else {
            child_ended_ = true;
        }
    }
    return {};
}

}  // namespace vexlo::platform
