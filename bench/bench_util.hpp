// What every benchmark needs: flags, a wall clock, the process's own CPU time,
// memory and thread count (read from /proc/self), and the external tools they
// race against, and the paired rounds every ratio of ours against theirs is
// taken from. Benchmarks print plain lines so a run can be pasted into a note.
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
#include <utility>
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

// Which way a ratio (ours over theirs) improves: a time or a latency is
// better lower, a rate better higher.
enum class Better { Lower, Higher };

// A target on the ratio of paired rounds. It is met when the median of the
// rounds' ratios and the worst pair but one both meet it (one round spoilt by
// other work on the machine neither makes nor breaks it), or, with
// every_pair, when every pair does. A limit of 0 only informs.
struct RatioTarget {
    Better better = Better::Lower;
    double limit = 0;
    bool every_pair = false;
};
inline RatioTarget at_most(double limit) { return {Better::Lower, limit, false}; }
inline RatioTarget at_least(double limit) { return {Better::Higher, limit, false}; }
inline RatioTarget at_most_every_pair(double limit) { return {Better::Lower, limit, true}; }
inline RatioTarget for_reference(Better better = Better::Lower) { return {better, 0, false}; }

// Each round's figure for our side and for what it is compared with, both
// measured in that round. A ratio only ever divides the two sides of one
// round: best runs taken from different rounds would compare a quiet moment
// of one side with a busy moment of the other.
class PairedRounds {
public:
    // A round where a side has no figure (a negative one: it never got there;
    // or nothing to divide by) is left out of the pairs and counted.
    void add(double ours, double theirs) {
        if (ours < 0 || theirs <= 0) ++left_out_;
        else pairs_.push_back({ours, theirs});
    }
    size_t size() const { return pairs_.size(); }
    size_t left_out() const { return left_out_; }
    bool empty() const { return pairs_.empty(); }
    double ours(size_t round) const { return pairs_.at(round).first; }
    double theirs(size_t round) const { return pairs_.at(round).second; }
    double ratio(size_t round) const { return pairs_.at(round).first / pairs_.at(round).second; }

    double median_ratio() const { return median(ratios()); }
    double median_ours() const { return median(side(true)); }
    double median_theirs() const { return median(side(false)); }
    double lowest_ratio() const { return empty() ? 0.0 : sorted(ratios()).front(); }
    double highest_ratio() const { return empty() ? 0.0 : sorted(ratios()).back(); }
    double worst_ratio(Better better) const { return better == Better::Lower ? highest_ratio() : lowest_ratio(); }
    // The worst pair once the very worst is set aside (the worst itself with
    // a single pair).
    double worst_but_one_ratio(Better better) const {
        if (size() < 2) return worst_ratio(better);
        const auto r = sorted(ratios());
        return better == Better::Lower ? r[r.size() - 2] : r[1];
    }

    // Whether the target is met; true for a target that only informs, false
    // with no pairs.
    bool meets(const RatioTarget& target) const {
        if (target.limit <= 0) return true;
        if (empty()) return false;
        auto within = [&](double r) { return target.better == Better::Lower ? r <= target.limit : r >= target.limit; };
        if (target.every_pair) return within(worst_ratio(target.better));
        return within(median_ratio()) && within(worst_but_one_ratio(target.better));
    }

    static double median(std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        const size_t mid = v.size() / 2;
        return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    }

private:
    std::vector<double> ratios() const {
        std::vector<double> out;
        for (size_t i = 0; i < size(); ++i) out.push_back(ratio(i));
        return out;
    }
    std::vector<double> side(bool ours) const {
        std::vector<double> out;
        for (const auto& [o, t] : pairs_) out.push_back(ours ? o : t);
        return out;
    }
    static std::vector<double> sorted(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    std::vector<std::pair<double, double>> pairs_;
    size_t left_out_ = 0;
};

// A figure with its unit, as precise as the unit warrants.
inline std::string with_unit(double value, std::string_view unit) {
    if (unit.starts_with("s")) return fmt::format("{:.3f} {}", value, unit);
    if (unit == "MB") return fmt::format("{:.1f} MB", value);
    return fmt::format("{:.0f} {}", value, unit);
}

// The paired rounds of one comparison as two lines:
//   "what  ours 1.234 s  tools 1.100 s  ratio 1.12 (1.05-1.31, worst but one 1.15; 5 pairs)  (target <= 1.20: ok)"
//   "    by round (ours/tools): 1.10 1.12 1.31 1.05 1.15"
// The sides' figures are each side's median; the ratio is the median of the
// rounds' ratios.
inline void print_paired(std::string_view what, const PairedRounds& rounds, const RatioTarget& target,
                         std::string_view unit = "s", std::string_view theirs = "tools") {
    const std::string verdict =
        target.limit <= 0
            ? std::string("(for reference)")
            : fmt::format("(target {} {:.2f}{}: {})", target.better == Better::Lower ? "<=" : ">=", target.limit,
                          target.every_pair ? " in every pair" : ", median and worst pair but one",
                          rounds.meets(target) ? "ok" : "MISSED");
    const std::string left_out =
        rounds.left_out() ? fmt::format(", {} round(s) without a figure left out", rounds.left_out()) : "";
    if (rounds.empty()) {
        fmt::print("{:<36} no pairs{}   {}\n", what, left_out, verdict);
        return;
    }
    fmt::print("{:<36} ours {:>10}   {} {:>10}   ratio {:.2f} ({:.2f}-{:.2f}, worst but one {:.2f}; {} pairs{})   {}\n",
               what, with_unit(rounds.median_ours(), unit), theirs, with_unit(rounds.median_theirs(), unit),
               rounds.median_ratio(), rounds.lowest_ratio(), rounds.highest_ratio(),
               rounds.worst_but_one_ratio(target.better), rounds.size(), left_out, verdict);
    std::string by_round;
    for (size_t i = 0; i < rounds.size(); ++i) by_round += fmt::format(" {:.2f}", rounds.ratio(i));
    fmt::print("    by round (ours/{}):{}\n", theirs, by_round);
}

// Runs the two sides of one round (counted from 0): ours first in the first,
// third, fifth round, theirs first in the others, so that neither side always
// finds the caches, the disk and the other sessions' load as the other side
// left them.
template <class Ours, class Theirs>
void run_round(int round, Ours&& ours, Theirs&& theirs) {
    if (round % 2 == 0) {
        ours();
        theirs();
    } else {
        theirs();
        ours();
    }
}
inline std::string_view first_side(int round) { return round % 2 == 0 ? "ours first" : "theirs first"; }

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
