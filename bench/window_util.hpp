// What the window benchmarks share: running inside a virtual X display with a
// session bus and an unlocked keyring (as the real-window test does), watching
// that display's frames through the DAMAGE extension, and the CPU time of a
// process with all its descendants (the launcher and its WebKit processes).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "platform/child_process.hpp"

namespace vexlo::bench {

namespace fs = std::filesystem;

inline constexpr const char* kInsideDisplay = "VEXLO_BENCH_INSIDE_DISPLAY";

// Runs this program again inside xvfb-run + dbus-run-session (with the keyring
// unlocked) unless it already is; answers the exit code to end with, or -1
// when this is the inner run.
inline int run_inside_display(int argc, char** argv) {
    if (std::getenv(kInsideDisplay)) return -1;
    std::string inner =
        "printf 'senha-de-bench' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"xvfb-run",         "-a", "-s",      "-screen 0 1280x800x24",
                                     "dbus-run-session", "--", "/bin/sh", "-c",
                                     inner + " \"$@\"",  "sh", self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    setenv(kInsideDisplay, "1", 1);
    // The session's helpers get a home of their own.
    std::string home = fmt::format("/tmp/vexlo-bench-session-{}", getpid());
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", "", 1);
    setenv("XDG_CACHE_HOME", "", 1);
    setenv("XDG_DATA_HOME", "", 1);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> c;
        for (auto& a : args) c.push_back(a.data());
        c.push_back(nullptr);
        execvp(c[0], c.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// One frame of the program's window as 16x16 blocks: a hash of each block's
// pixels, and how many blocks hold content (more than one colour).
struct Frame {
    double at = 0;  // seconds since the watch started
    std::vector<uint64_t> blocks;
    int content_blocks = 0;
};

inline int blocks_differing(const Frame& a, const Frame& b) {
    int n = 0;
    for (size_t i = 0; i < a.blocks.size() && i < b.blocks.size(); ++i) n += a.blocks[i] != b.blocks[i];
    return n;
}

class FrameWatcher {
public:
    FrameWatcher() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) throw std::runtime_error("no X display");
        int error_base = 0;
        if (!XDamageQueryExtension(display_, &damage_event_, &error_base))
            throw std::runtime_error("no DAMAGE extension");
        root_ = DefaultRootWindow(display_);
        XWindowAttributes attrs{};
        XGetWindowAttributes(display_, root_, &attrs);
        width_ = attrs.width;
        height_ = attrs.height;
        image_ = XShmCreateImage(display_, attrs.visual, static_cast<unsigned>(attrs.depth), ZPixmap, nullptr, &shm_,
                                 static_cast<unsigned>(width_), static_cast<unsigned>(height_));
        shm_.shmid =
            shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line * image_->height), IPC_CREAT | 0600);
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        XShmAttach(display_, &shm_);
        XSync(display_, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
    }
    FrameWatcher(const FrameWatcher&) = delete;
    FrameWatcher& operator=(const FrameWatcher&) = delete;
    ~FrameWatcher() {
        XDamageDestroy(display_, damage_);
        XShmDetach(display_, &shm_);
        XDestroyImage(image_);
        shmdt(shm_.shmaddr);
        XCloseDisplay(display_);
    }

    // Calls start, then collects every frame until stop(frames, elapsed) says
    // so; times count from just before start. started_at gets the system
    // time of that moment (to compare with time stamps in logs).
    std::vector<Frame> watch(const std::function<void()>& start,
                             const std::function<bool(const std::vector<Frame>&, double)>& stop,
                             std::chrono::system_clock::time_point* started_at = nullptr) {
        std::vector<Frame> frames;
        drain();
        const auto t0 = Clock::now();
        if (started_at) *started_at = std::chrono::system_clock::now();
        start();
        const int fd = ConnectionNumber(display_);
        while (!stop(frames, seconds_since(t0))) {
            if (!XPending(display_)) {
                fd_set set;
                FD_ZERO(&set);
                FD_SET(fd, &set);
                timeval tv{0, 20'000};
                select(fd + 1, &set, nullptr, nullptr, &tv);
                if (!XPending(display_)) continue;
            }
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type != damage_event_ + XDamageNotify) continue;
            const double at = seconds_since(t0);
            XDamageSubtract(display_, damage_, None, None);
            frames.push_back(grab(at));
        }
        return frames;
    }

    // Discards the damage reported so far.
    void drain() {
        XDamageSubtract(display_, damage_, None, None);
        XSync(display_, False);
        while (XPending(display_)) {
            XEvent ev;
            XNextEvent(display_, &ev);
        }
    }

private:
    uint32_t pixel(int x, int y) const {
        return *reinterpret_cast<const uint32_t*>(image_->data + y * image_->bytes_per_line + x * 4) & 0xffffff;
    }
    static bool near(uint32_t a, uint32_t b) {
        for (int shift = 0; shift < 24; shift += 8) {
            int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
            if (d > 6 || d < -6) return false;
        }
        return true;
    }

    // The largest window shown on the screen (the program's), as x, y, w, h.
    std::array<int, 4> shown_window() {
        Window root_back{}, parent{};
        Window* children = nullptr;
        unsigned count = 0;
        std::array<int, 4> best{0, 0, 0, 0};
        if (!XQueryTree(display_, root_, &root_back, &parent, &children, &count)) return best;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
            if (a.width * a.height > best[2] * best[3]) best = {a.x, a.y, a.width, a.height};
        }
        if (children) XFree(children);
        return best;
    }

    // Blocks inside the program's window only; a block holding more than one
    // colour is content (text, images, gradients), a plain background is not,
    // whatever its colour.
    Frame grab(double at) {
        XShmGetImage(display_, root_, image_, 0, 0, AllPlanes);
        auto [wx, wy, ww, wh] = shown_window();
        Frame f;
        f.at = at;
        const int x0 = std::max(0, wx), y0 = std::max(0, wy);
        const int x1 = std::min(width_, wx + ww), y1 = std::min(height_, wy + wh);
        for (int by = y0; by < y1; by += 16) {
            for (int bx = x0; bx < x1; bx += 16) {
                uint64_t h = 1469598103934665603ull;
                const uint32_t first = pixel(bx, by);
                bool content = false;
                for (int y = by; y < by + 16 && y < y1; ++y) {
                    for (int x = bx; x < bx + 16 && x < x1; ++x) {
                        uint32_t p = pixel(x, y);
                        h = (h ^ p) * 1099511628211ull;
                        if (!content && !near(p, first)) content = true;
                    }
                }
                f.blocks.push_back(h);
                f.content_blocks += content;
            }
        }
        return f;
    }

    Display* display_ = nullptr;
    Window root_{};
    int damage_event_ = 0;
    Damage damage_{};
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

// The first frame with page content (at least `min_blocks` blocks of it).
inline const Frame* first_content(const std::vector<Frame>& frames, int min_blocks = 4) {
    for (const auto& f : frames)
        if (f.content_blocks >= min_blocks) return &f;
    return nullptr;
}

// The first frame from which the screen stays what it finally shows (up to a
// few blocks: a blinking caret).
inline const Frame* first_final(const std::vector<Frame>& frames, int tolerance = 3) {
    if (frames.empty()) return nullptr;
    const Frame& last = frames.back();
    const Frame* found = &last;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (blocks_differing(*it, last) > tolerance) break;
        found = &*it;
    }
    return found;
}

// Stops a watch once content has shown and the screen has not changed by more
// than a caret for `quiet` seconds, or at `limit`.
inline std::function<bool(const std::vector<Frame>&, double)> until_settled(double quiet, double limit) {
    return [quiet, limit](const std::vector<Frame>& frames, double elapsed) {
        if (elapsed >= limit) return true;
        if (!first_content(frames)) return false;
        const Frame* settled = first_final(frames);
        return settled && elapsed - settled->at >= quiet;
    };
}

// A small file under /proc whole, empty when it cannot be read: a process may
// end between the listing of /proc and the read, which a stream would report
// by throwing from inside its buffer.
inline std::string read_proc_file(const fs::path& path) {
    std::string out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (std::ferror(f)) out.clear();
    std::fclose(f);
    return out;
}

// The process and all its descendants, from /proc.
inline std::vector<int> process_tree(int root) {
    std::map<int, std::vector<int>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_proc_file(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    std::vector<int> out{root};
    for (size_t i = 0; i < out.size(); ++i)
        for (int c : children[out[i]]) out.push_back(c);
    return out;
}

// User + system CPU seconds of one process (0 once it is gone).
inline double cpu_seconds_of(int pid) {
    const std::string stat = read_proc_file(fmt::format("/proc/{}/stat", pid));
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline std::string process_name(int pid) {
    std::string name = read_proc_file(fmt::format("/proc/{}/comm", pid));
    if (auto end = name.find('\n'); end != std::string::npos) name.resize(end);
    return name;
}

// Ends a started program and everything it started.
inline void end_tree(int pid) {
    auto tree = process_tree(pid);
    for (int p : tree) ::kill(p, SIGTERM);
    for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i) {
        (void)platform::try_wait_child(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int p : tree) ::kill(p, SIGKILL);
    (void)platform::wait_child(pid);
}

inline std::string target_line(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace vexlo::bench
