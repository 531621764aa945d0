// A whole update of a large app (stop, backup ZIP, download, proof, unpack,
// swap, start, health check) through the real install_release body, split by
// step, against the command-line tools doing the same work one after another:
// kill + wait, `zip -r -6`, `curl -o`, `sha256sum -c` + `minisign -V`,
// `tar xzf`, `mv` (+ `rm -rf` of the old folder), starting the app and polling
// its health with curl.
//
// Our step times come from the time stamps of the step lines in the launcher
// log (each line is written when its step ends). The extract step does three
// things, so it is cut where they meet: the last download-progress event ends
// the download, and the staging folder appearing on disk (the unpacker creates
// it first) ends the proof.
//
//   bench_full_update [--files 20000] [--mb 100] [--repeat 5]
//                     [--health-poll-ms 500] [--stop-poll-ms 200]
//
// Beside the whole time it prints the downtime: for ours from the moment the
// old release stops answering (a connect to its port every millisecond fails;
// the stop step sent its signal a moment before) to the health check's ok; for
// the tools their whole sequence, since they do every step with the app down.
//
// The replaced release is deleted the same way on both sides: ours by the
// launcher's background removal after the swap, the tools' by `rm -rf` on a
// thread of its own started right after their `mv`, both overlapping the start
// and the health check. The whole update is printed twice: with that removal
// left running in the background (the update is over at the health check's
// ok), and with it waited for on both sides. Each run waits for it (untimed)
// before the next one starts.
//
// Each round runs our update and the tools' one after the other, alternating
// which goes first; every ratio is the median of the rounds' own ratios (the
// downtime over the same round's whole tool sequence), held to its target on
// that median and on the worst round but one.
//
// The two poll flags default to the launcher's own waits; smaller values show
// what those waits cost. All traffic stays on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "bench_util.hpp"
#include "core/app_handle.hpp"
#include "core/markers.hpp"
#include "core/paths.hpp"
#include "install/cancel_flags.hpp"
#include "install/deferred_removal.hpp"
#include "install/install_release.hpp"
#include "install/launcher_settings.hpp"
#include "install/service_steps.hpp"
#include "install/verify.hpp"
#include "supervise/app_status.hpp"
#include "supervise/maintenance.hpp"
#include "supervise/stop.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/install_fixture.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vexlo;
using namespace vexlo::bench;
using namespace std::chrono_literals;

namespace {

constexpr const char* kApp = "bench-app";
using SysClock = std::chrono::system_clock;

// Shell quoting by name: a bare quoted() on a path would find std::quoted.
std::string q(const std::string& s) { return vexlo::bench::quoted(s); }
std::string q(const fs::path& p) { return vexlo::bench::quoted(p.string()); }

double to_seconds(SysClock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// "2026-12-16T23:59:59.123456789+00:00" as seconds since the epoch; nullopt for
// anything else. The launcher writes UTC only.
std::optional<double> parse_log_time(std::string_view s) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, used = 0;
    const std::string head(s.substr(0, std::min<size_t>(s.size(), 40)));
    if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &used) != 6)
        return std::nullopt;
    double frac = 0, scale = 0.1;
    size_t i = static_cast<size_t>(used);
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10) frac += (s[i] - '0') * scale;
    }
    using namespace std::chrono;
    const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
    return static_cast<double>(day.time_since_epoch() / seconds(1)) + h * 3600.0 + mi * 60.0 + se + frac;
}

struct LogLine {
    double at = 0;
    std::string message;
};

std::vector<LogLine> read_log(const fs::path& data_root) {
    std::vector<LogLine> out;
    std::ifstream in(data_root / "logs" / "launcher.log");
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        if (auto t = parse_log_time(line.substr(0, space))) out.push_back({*t, line.substr(space + 1)});
    }
    return out;
}

// The release: the fake app's own files plus `files` text-like files of 256 B
// to about twice the mean, 100 a folder, together about `mb` MB. Returns the bytes.
uint64_t make_release_tree(const fs::path& root, long long files, long long mb) {
    for (const auto& [rel, data] : test::fake_app_release("1.0")) test::write_file(root / rel, data);
    static const char* const words[] = {"function", "return",  "const", "import", "export", "vexlo",
                                        "module",   "default", "value", "string", "{",      "}",
                                        "(",        ")",       ";",     "\n",     "=>",     "await"};
    const uint64_t mean = std::max<uint64_t>(512, static_cast<uint64_t>(mb) * 1048576 / std::max(1LL, files));
    const uint64_t span = 2 * (mean - 256);
    Rng rng(11);
    uint64_t total = 0;
    std::string body;
    for (long long i = 0; i < files; ++i) {
        const fs::path folder = root / "lib" / fmt::format("m{:03}", i / 100);
        if (i % 100 == 0) fs::create_directories(folder);
        const size_t size = 256 + rng.next() % span;
        body.clear();
        while (body.size() < size) {
            body += words[rng.next() % std::size(words)];
            body += ' ';
            if (rng.next() % 5 == 0) body += std::to_string(rng.next() % 1000000);
        }
        body.resize(size);
        std::ofstream(folder / fmt::format("file{:05}.js", i), std::ios::binary) << body;
        total += size;
    }
    return total;
}

// Whether something accepts a TCP connection on 127.0.0.1:port now.
bool accepts_connections(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// What one run of install_release took, step by step (seconds).
struct OurRun {
    double total = 0;
    double total_removal_waited = 0;                    // until the replaced release is deleted too
    double downtime = 0;                                // the old release stops answering to health check ok
    std::vector<std::pair<std::string, double>> steps;  // in order
    std::optional<std::string> note;                    // what could not be measured in this run
};

// The tools' run: the steps in order and when their background rm -rf ended,
// counted from the start of their sequence.
struct ToolsRun {
    std::vector<std::pair<std::string, double>> steps;
    double removal_end = 0;
};

class Bench {
public:
    Bench(long long files, long long mb, supervise::StopTimings stop, install::ServiceStepTimings service)
        : stop_(stop) {
        paths_ = *core::Paths::from_env();
        test::install_script_node_runtime(data_.root());
        handle_ = core::AppHandle([this](const std::string& event, const std::string&) {
            if (event == "download-progress") last_progress_ = SysClock::now();
            return true;
        });
        install::register_settings(handle_);
        handle_.manage(cancel_flags_);
        handle_.manage(maintenance_);
        handle_.set_paths(paths_);
        handle_.manage(std::make_shared<supervise::StopTimings>(stop_));
        handle_.manage(std::make_shared<install::ReleaseKey>(install::ReleaseKey{signer_.public_key()}));
        handle_.manage(std::make_shared<install::ServiceStepTimings>(service));

        work_ = data_.local_app_data() / "work";
        fs::create_directories(work_);
        const fs::path tree = work_ / "tree";
        const uint64_t bytes = make_release_tree(tree, files, mb);
        artifact_ = work_ / "release.tar.gz";
        if (!sh(fmt::format("tar czf {} -C {} .", q(artifact_), q(tree)))) throw std::runtime_error("tar czf failed");
        fs::remove_all(tree);
        server_.serve_file("/release.tar.gz", artifact_);
        source_ = install::ArtifactSource{server_.url("/release.tar.gz"), *install::sha256_file_hex(artifact_),
                                          signer_.sign_file(artifact_)};
        fmt::print("release: {} files + 5, {:.1f} MB unpacked, tar.gz {:.1f} MB (tar czf, gzip -6)\n", files,
                   static_cast<double>(bytes) / 1048576.0, static_cast<double>(fs::file_size(artifact_)) / 1048576.0);
    }
    ~Bench() {
        test::kill_recorded_apps(data_.root());
        if (tool_pid_) stop_tool_app();
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // The first install (not timed by step): the app runs at 1.0 afterwards.
    double fresh_install() {
        std::vector<install::InstallStep> steps{install::step::Extract{}, install::step::Swap{},
                                                install::step::Start{kApp},
                                                install::step::Healthcheck{"http://127.0.0.1/health", 60000}};
        const double t = time_it([&] { run(std::nullopt, "1.0", std::move(steps)); });
        version_ = 1;
        // The operator's settings, which every update carries over.
        test::write_file(paths_.env_file(kApp), "PORT_HINT=any\nSECRET=operator\n");
        return t;
    }

    OurRun update() {
        const std::string from = fmt::format("1.{}", version_ - 1);
        const std::string to = fmt::format("1.{}", version_);
        ++version_;
        std::vector<install::InstallStep> steps{install::step::Stop{kApp},
                                                install::step::Archive{},
                                                install::step::Extract{},
                                                install::step::Swap{},
                                                install::step::Start{kApp},
                                                install::step::Healthcheck{"http://127.0.0.1/health", 60000}};
        fs::remove(data_.root() / "logs" / "launcher.log");
        ensure_running();

        // The unpacker creates the staging folder before its first entry; seeing
        // it appear is the end of the proof. The old release answering no more
        // is the start of the downtime.
        const fs::path staging = paths_.download_dir(kApp, to);
        const auto old_port = supervise::app_listening_port(paths_, kApp);
        if (!old_port) throw std::runtime_error("the installed release is not listening");
        std::atomic<bool> done{false};
        std::atomic<double> staging_seen{0};
        std::atomic<double> went_down{0};
        std::atomic<double> last_up{0};
        std::thread watcher([&] {
            while (!done) {
                std::error_code ec;
                if (staging_seen == 0 && fs::exists(staging, ec)) staging_seen = to_seconds(SysClock::now());
                if (went_down == 0) {
                    const double at = to_seconds(SysClock::now());
                    if (accepts_connections(*old_port)) last_up = at;
                    else went_down = at;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(went_down == 0 ? 1000 : 200));
            }
        });
        last_progress_ = {};
        (void)sh("sync");
        const auto t0 = SysClock::now();
        run(from, to, std::move(steps));
        const auto t1 = SysClock::now();
        done = true;
        watcher.join();
        // The old release is still being deleted: waited for, so the next run
        // starts on a quiet disk, and timed for the figure with the removal.
        install::wait_for_deferred_removals();
        const auto t2 = SysClock::now();

        const auto lines = read_log(data_.root());
        if (lines.size() < 8) throw std::runtime_error("launcher log has too few lines");
        OurRun out;
        out.total = std::chrono::duration<double>(t1 - t0).count();
        out.total_removal_waited = std::chrono::duration<double>(t2 - t0).count();
        // lines[0] is the opening line; the steps follow in plan order.
        const char* names[] = {"stop", "backup ZIP", "extract", "swap", "start", "healthcheck"};
        for (size_t i = 0; i < std::size(names); ++i)
            if (!lines[i + 1].message.ends_with(" ok"))
                throw std::runtime_error("unexpected step line: " + lines[i + 1].message);
        const double dl_end = to_seconds(last_progress_);
        const double unpack_start = staging_seen;
        const double stop_line = lines[1].at;
        double before = to_seconds(t0);
        // On a loaded machine (a session's CPU quota spent) the watcher may
        // first look again only after the stop step ended: the downtime then
        // starts at the last answer it saw, or at the start of the update if
        // that was before it, which counts it longer, never shorter.
        const double down = went_down != 0 && went_down <= stop_line ? went_down.load()
                            : last_up != 0                           ? std::max(last_up.load(), before)
                                                                     : 0.0;
        if (down == 0 || down > stop_line) throw std::runtime_error("the old release never stopped answering");
        if (down != went_down) out.note = "the watcher looked again only after the stop: downtime from its last look";
        // The cut needs the staging folder seen after the last progress event;
        // a round where the watcher did not see it so is kept whole (its
        // totals and downtime do not depend on the cut) and says why.
        const bool split = dl_end > before && unpack_start >= dl_end;
        if (!split)
            out.note =
                (out.note ? *out.note + "; " : std::string()) +
                fmt::format("extract not split: last progress at {:+.3f} s, staging folder seen at {}", dl_end - before,
                            unpack_start > 0 ? fmt::format("{:+.3f} s", unpack_start - before) : "no time");
        if (!split && dl_end < stop_line) {
            out.steps.emplace_back("download+prove+unpack", down - before);
            before = down;
            for (size_t i = 0; i < std::size(names); ++i) {
                const LogLine& l = lines[i + 1];
                out.steps.emplace_back(std::string_view(names[i]) == "extract" ? "extract step" : names[i],
                                       l.at - before);
                before = l.at;
            }
        } else if (dl_end < stop_line) {
            // Downloaded, proven and unpacked ahead, while the old release ran:
            // the unpack ends where the stop begins, and the extract step only
            // takes up what was done.
            out.steps.emplace_back("download", dl_end - before);
            out.steps.emplace_back("prove", unpack_start - dl_end);
            out.steps.emplace_back("unpack", down - unpack_start);
            before = down;
            for (size_t i = 0; i < std::size(names); ++i) {
                const LogLine& l = lines[i + 1];
                out.steps.emplace_back(std::string_view(names[i]) == "extract" ? "extract step" : names[i],
                                       l.at - before);
                before = l.at;
            }
        } else {
            for (size_t i = 0; i < std::size(names); ++i) {
                const LogLine& l = lines[i + 1];
                if (std::string_view(names[i]) == "extract" && !split) {
                    out.steps.emplace_back("extract", l.at - before);
                } else if (std::string_view(names[i]) == "extract") {
                    out.steps.emplace_back("download", dl_end - before);
                    out.steps.emplace_back("prove", unpack_start - dl_end);
                    out.steps.emplace_back("unpack", l.at - unpack_start);
                } else {
                    out.steps.emplace_back(names[i], l.at - before);
                }
                before = l.at;
            }
        }
        out.steps.emplace_back("other", to_seconds(t1) - before);
        out.downtime = lines[std::size(names)].at - down;
        return out;
    }

    // The same update by hand with the tools, on the release installed last
    // (by our update or by the tools' previous round). Our app is stopped
    // first (not timed); the tools start their own and stop it again at the
    // end, which is timed as "stop".
    ToolsRun tools_update(int round) {
        if (auto r = supervise::stop_app_and_wait(paths_, kApp, stop_); !r) throw std::runtime_error(r.error().text());
        const fs::path app = paths_.app_dir(kApp);
        // The tools put the same release in place but write no release
        // marker; it is put back after their round (not timed), so our next
        // round finds an installed release to start and replace.
        const auto marker = core::read_release_marker(app);
        if (!marker) throw std::runtime_error("no release marker in " + app.string());
        const fs::path tools = work_ / "tools";
        fs::remove_all(tools);
        fs::create_directories(tools);
        const fs::path dl = tools / "release.tar.gz";
        const fs::path sig = tools / "release.tar.gz.minisig";
        const fs::path zip = tools / fmt::format("backup-{}.zip", round);
        const fs::path stage = tools / "stage";
        const fs::path aside = tools / "old";
        const fs::path port_file = tools / "port";
        test::write_file(sig, source_.signature.value_or(""));

        // Dirty pages left by the set-up are written back before the clock starts.
        (void)sh("sync");
        ToolsRun run;
        auto& out = run.steps;
        double elapsed = 0;  // sum of the steps so far
        auto step = [&](const std::string& name, const std::string& cmd) {
            const double t = time_it([&] {
                if (!sh(cmd)) throw std::runtime_error("tool step failed: " + cmd);
            });
            out.emplace_back(name, t);
            elapsed += t;
        };
        step("backup ZIP", fmt::format("cd {} && zip -r -6 -q {} .", q(app), q(zip)));
        step("download", fmt::format("curl -sS -f --noproxy '*' -o {} {}", q(dl), q(source_.url)));
        step("prove",
             fmt::format("printf '%s  %s\\n' {} {} | sha256sum -c --status && minisign -V -q -m {} -x {} -P {}",
                         source_.sha256, q(dl), q(dl), q(sig), q(signer_.public_key())));
        step("unpack", fmt::format("mkdir -p {0} && tar xzf {1} -C {0}", q(stage), q(dl)));
        step("swap", fmt::format("mv {0} {1} && mv {2} {0} && mv {1}/.env {0}/.env", q(app), q(aside), q(stage)));
        // The old folder is removed beside the start and the health check, as ours is.
        const double removal_start = elapsed;
        std::atomic<double> removal_took{-1};
        std::thread removal([&, cmd = fmt::format("rm -rf {} {}", q(aside), q(dl))] {
            removal_took = time_it([&] { (void)sh(cmd); });
        });
        struct Join {
            std::thread& t;
            ~Join() {
                if (t.joinable()) t.join();
            }
        } join_removal{removal};
        // The shell goes into the background at once; the wait for the answer is the health check.
        const fs::path pid_file = tools / "pid";
        step("start", fmt::format("cd {} && FAKE_APP_PORT_FILE={} setsid ../../runtime/node/bin/node dist/main "
                                  ">{} 2>&1 </dev/null & echo $! > {}",
                                  q(app), q(port_file), q(tools / "app.log"), q(pid_file)));
        step("healthcheck",
             fmt::format("until [ -s {0} ] && curl -sf --noproxy '*' -o /dev/null http://127.0.0.1:$(cat {0})/health; "
                         "do sleep 0.01; done",
                         q(port_file)));
        tool_pid_ = std::stoll(test::read_file(pid_file));
        out.emplace_back("stop", time_it([&] { stop_tool_app(); }));
        removal.join();
        if (!fs::exists(aside)) run.removal_end = removal_start + removal_took;
        else throw std::runtime_error("rm -rf of the old folder failed");
        if (auto st = core::write_release_marker(app, *marker); !st)
            throw std::runtime_error("cannot put the release marker back in " + app.string());
        return run;
    }

private:
    // A round of the tools before this one left the app stopped: it is started
    // again (not timed), as the update expects a running release to replace.
    void ensure_running() {
        if (supervise::app_listening_port(paths_, kApp)) return;
        if (auto started = supervise::start_app_process(paths_, kApp); !started)
            throw std::runtime_error("cannot start the installed release: " + started.error().text());
        const auto t0 = Clock::now();
        while (!supervise::app_listening_port(paths_, kApp)) {
            if (seconds_since(t0) > 30) throw std::runtime_error("the installed release never listened");
            std::this_thread::sleep_for(10ms);
        }
    }

    void run(std::optional<std::string> from, const std::string& to, std::vector<install::InstallStep> steps) {
        install::InstallRequest request{"rel-" + to, source_.url, source_.sha256, source_.signature,
                                        install::InstallPlan{kApp, std::move(from), to, std::move(steps)}};
        auto out = install::install_release(handle_, std::move(request));
        if (!out) throw std::runtime_error("install_release: " + out.error().text());
        if (out->status != install::InstallStatus::Succeeded)
            throw std::runtime_error(fmt::format("install of {} ended in {}: {}", to,
                                                 install::status_log_name(out->status), out->error.value_or("")));
    }

    // kill -TERM and wait until the process is gone (or a zombie nobody reaps).
    void stop_tool_app() {
        const auto pid = *tool_pid_;
        tool_pid_.reset();
        (void)sh(fmt::format("kill -TERM {0} 2>/dev/null; until [ ! -e /proc/{0} ] || "
                             "grep -q '^State:[[:space:]]*Z' /proc/{0}/status 2>/dev/null; do sleep 0.001; done",
                             pid));
    }

    supervise::StopTimings stop_;
    test::TempDataDir data_;
    core::Paths paths_;
    test::HttpServer server_;
    test::MinisignSigner signer_;
    std::shared_ptr<install::CancelFlags> cancel_flags_ = std::make_shared<install::CancelFlags>();
    std::shared_ptr<supervise::Maintenance> maintenance_ = std::make_shared<supervise::Maintenance>();
    core::AppHandle handle_;
    fs::path work_;
    fs::path artifact_;
    install::ArtifactSource source_;
    int version_ = 0;
    SysClock::time_point last_progress_{};
    std::optional<long long> tool_pid_;
};

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    const long long files = flags.number("files", 20000);
    const long long mb = flags.number("mb", 100);
    const int repeat = static_cast<int>(std::max(1LL, flags.number("repeat", 5)));
    const install::ServiceStepTimings service_defaults{};
    const supervise::StopTimings stop_defaults{};
    const auto health_poll =
        std::chrono::milliseconds(flags.number("health-poll-ms", service_defaults.health_poll.count()));
    const auto stop_poll = std::chrono::milliseconds(flags.number("stop-poll-ms", stop_defaults.poll.count()));
    for (const char* tool : {"curl", "sha256sum", "minisign", "zip", "tar", "setsid"}) {
        if (!have_tool(tool)) {
            fmt::print("bench_full_update: {} is needed (bench/run installs the tools)\n", tool);
            return 2;
        }
    }
    if (!fs::exists(test::fake_app_program())) {
        fmt::print("bench_full_update: build the fake_app helper first ({})\n", test::fake_app_program().string());
        return 2;
    }

    try {
        Bench bench(files, mb, supervise::StopTimings{.grace = stop_defaults.grace, .poll = stop_poll},
                    install::ServiceStepTimings{.health_poll = health_poll,
                                                .backup_timeout = service_defaults.backup_timeout});
        fmt::print("launcher waits: health-check poll {} ms, stop poll {} ms; {} paired rounds\n", health_poll.count(),
                   stop_poll.count(), repeat);
        fmt::print("fresh install (extract, swap, start, healthcheck): {:.3f} s\n", bench.fresh_install());

        // Each round: our update and the tools', in alternating order. A step
        // the tools also do is paired with theirs; ours alone (the extract
        // step taking up what was done ahead, the rest) is only shown.
        std::map<std::string, PairedRounds> steps;
        std::map<std::string, std::vector<double>> ours_only;
        std::vector<std::string> order;
        std::vector<double> ours_totals, tools_removal;
        PairedRounds whole, whole_waited, downtime, work_only;
        auto step_of = [](const std::vector<std::pair<std::string, double>>& v, const std::string& name) {
            double sum = 0;
            for (const auto& [n, s] : v)
                if (n == name) sum += s;
            return sum;
        };
        for (int i = 0; i < repeat; ++i) {
            OurRun r;
            ToolsRun t;
            run_round(
                i, [&] { r = bench.update(); }, [&] { t = bench.tools_update(i); });
            double tools_total = 0;
            std::set<std::string> tool_steps;
            for (const auto& [name, s] : t.steps) {
                tools_total += s;
                tool_steps.insert(name);
            }
            for (const auto& [name, s] : r.steps) {
                if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
                if (tool_steps.contains(name)) steps[name].add(s, step_of(t.steps, name));
                else ours_only[name].push_back(s);
            }
            ours_totals.push_back(r.total);
            tools_removal.push_back(t.removal_end);
            whole.add(r.total, tools_total);
            whole_waited.add(r.total_removal_waited, std::max(tools_total, t.removal_end));
            // The tools run every step while their app is down: their whole sequence is their downtime.
            downtime.add(r.downtime, tools_total);
            // The fixed waits, apart from the work: what the update costs without them.
            auto waits = [&](const std::vector<std::pair<std::string, double>>& v) {
                return step_of(v, "stop") + step_of(v, "start") + step_of(v, "healthcheck");
            };
            work_only.add(r.total - waits(r.steps), tools_total - waits(t.steps));
            // The waits are not steady (an app may be gone at the first look), so each round is shown.
            fmt::print("round {} ({}): ours {:.3f} s (down {:.3f}, stop {:.3f}, health {:.3f}), tools {:.3f} s, "
                       "ratio {:.2f}, downtime ratio {:.2f}\n",
                       i + 1, first_side(i), r.total, r.downtime, step_of(r.steps, "stop"),
                       step_of(r.steps, "healthcheck"), tools_total, whole.ratio(whole.size() - 1),
                       downtime.ratio(downtime.size() - 1));
            if (r.note) fmt::print("  {}\n", *r.note);
        }

        static const std::map<std::string, std::string> tool_of = {
            {"stop", "kill -TERM, wait"}, {"backup ZIP", "zip -r -6"},
            {"download", "curl -o"},      {"prove", "sha256sum -c + minisign -V"},
            {"unpack", "tar xzf"},        {"swap", "mv x3 (rm -rf old beside start)"},
            {"start", "setsid app &"},    {"healthcheck", "curl every 10 ms"},
        };
        // Medians of the rounds; a step's ratio is the median of its rounds' ratios.
        const double our_total = PairedRounds::median(ours_totals);
        fmt::print("\n{:<12} {:>9} {:>9} {:>7} {:>6}   {}\n", "step", "ours s", "tools s", "ratio", "share", "tools");
        for (const auto& name : order) {
            if (auto it = steps.find(name); it != steps.end()) {
                const PairedRounds& p = it->second;
                fmt::print("{:<12} {:9.3f} {:9.3f} {:7.2f} {:5.1f}%   {}\n", name, p.median_ours(), p.median_theirs(),
                           p.median_ratio(), 100.0 * p.median_ours() / our_total,
                           tool_of.contains(name) ? tool_of.at(name) : std::string());
                continue;
            }
            const double o = PairedRounds::median(ours_only[name]);
            fmt::print("{:<12} {:9.3f} {:>9} {:>7} {:5.1f}%   {}\n", name, o, "-", "-", 100.0 * o / our_total,
                       name == "other"          ? "(setup, closing line, marks)"
                       : name == "extract step" ? "(done ahead, before the stop)"
                                                : "(in rounds where it could not be cut)");
        }
        fmt::print("  (old release removed in the background on both sides: the tools' rm -rf ended {:.3f} s after "
                   "their start, median)\n",
                   PairedRounds::median(tools_removal));
        // The targets hold from the full number of files; a small update is held to a looser one.
        const bool full_size = files >= 20000;
        print_paired("whole update", whole, at_most(full_size ? 0.5 : 0.8));
        print_paired("whole update, removal waited for", whole_waited, for_reference());
        print_paired("downtime (stop to health ok)", downtime, full_size ? at_most(0.10) : for_reference(), "s",
                     "tools' whole");
        print_paired("work only (no stop/start/health)", work_only, at_most(1.2));
    } catch (const std::exception& e) {
        fmt::print("bench_full_update: {}\n", e.what());
        return 1;
    }
    return 0;
}
