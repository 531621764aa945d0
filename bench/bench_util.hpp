// What every benchmark needs: flags, a wall clock, the process's own CPU time,
// memory and thread count (read from /proc/self), and the external tools they
// race against. Benchmarks print plain lines so a run can be pasted into a note.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vexlo::bench {

// "--name value" and "--name=value" pairs; a bare "--name" reads as "1".
class Flags {
public:
    Flags(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (!a.starts_with("--")) throw std::invalid_argument("unexpected argument: " + a);
            a = a.substr(2);
            if (auto eq = a.find('='); eq != std::string::npos) {
                values_[a.substr(0, eq)] = a.substr(eq + 1);
            } else if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) {
                values_[a] = argv[++i];
            } else {
                values_[a] = "1";
            }
        }
    }
    bool has(const std::string& name) const { return values_.contains(name); }
    std::string text(const std::string& name, std::string fallback) const {
        auto it = values_.find(name);
        return it == values_.end() ? fallback : it->second;
    }
    long long number(const std::string& name, long long fallback) const {
        auto it = values_.find(name);
        return it == values_.end() ? fallback : std::stoll(it->second);
    }

private:
    std::map<std::string, std::string> values_;
};

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs f and returns its wall time in seconds.
inline double time_it(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return seconds_since(t0);
}

// CPU time (user + system) of the whole process, every thread included.
inline double process_cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// One field of /proc/self/status ("VmRSS", "VmHWM", "Threads") as its number
// (kB for the memory fields).
inline std::optional<long long> proc_status_field(std::string_view name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
            std::istringstream rest(line.substr(name.size() + 1));
            long long v = 0;
            if (rest >> v) return v;
        }
    }
    return std::nullopt;
}
inline double rss_mb() { return static_cast<double>(proc_status_field("VmRSS").value_or(0)) / 1024.0; }
inline double peak_rss_mb() { return static_cast<double>(proc_status_field("VmHWM").value_or(0)) / 1024.0; }
inline long long thread_count() { return proc_status_field("Threads").value_or(0); }

// Sets the peak (VmHWM) back to the current RSS, so the next reading shows the
// peak of what runs from now on. False where the kernel does not allow it.
inline bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Runs a shell command line; true when it exited with 0.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

inline bool have_tool(const std::string& name) { return sh(fmt::format("command -v {} >/dev/null 2>&1", name)); }

// Single quotes for the shell.
inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

inline double best(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// "name  ours 1.234 s  tools 1.100 s  ratio 1.12  (target <= 1.20: ok)"; a target of 0 only informs.
inline void print_pair(std::string_view what, double ours, double tools, double target) {
    const double ratio = tools > 0 ? ours / tools : 0.0;
    if (target <= 0) {
        fmt::print("{:<34} ours {:8.3f} s   tools {:8.3f} s   ratio {:5.2f}   (for reference)\n", what, ours, tools,
                   ratio);
        return;
    }
    fmt::print("{:<34} ours {:8.3f} s   tools {:8.3f} s   ratio {:5.2f}   (target <= {:.2f}: {})\n", what, ours, tools,
               ratio, target, ratio <= target ? "ok" : "MISSED");
}

// A fast deterministic generator for benchmark data (xorshift64*).
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed ? seed : 0x9E3779B97F4A7C15ULL) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ULL;
    }
};

}  // namespace vexlo::bench
