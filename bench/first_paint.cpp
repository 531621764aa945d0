// The launcher's first paint and sign-in screen against its floor and a
// browser: under a virtual X display, the frames of the screen are watched
// (DAMAGE extension) from the moment each program is started.
//   - a minimal WebKitGTK program showing a trivial page, drawn as the
//     launcher draws (without WebKit's compositor): the floor; and the same
//     program with WebKit's default, for reference,
//   - the same program showing the launcher's built page (for reference),
//   - the launcher itself (first paint, sign-in screen final, and the page's
//     own "painted" log line against the frame that showed it),
//   - chromium --app on the same built page served over loopback HTTP.
// Each round starts the launcher and the others in turn, alternating which
// goes first; every ratio pairs the launcher with the others of its round.
//   bench_first_paint [--repeat 5]
#include <httplib.h>

#include <ctime>
#include <optional>
#include <regex>

#include "support/temp_dir.hpp"
#include "window_util.hpp"

namespace fs = std::filesystem;

using namespace vexlo;
using namespace vexlo::bench;

namespace {

struct Run {
    double first_paint = -1;           // seconds from the start to the first frame with content
    double final_screen = -1;          // to the first frame of what the screen finally shows
    std::optional<double> log_gap_ms;  // "painted" log line minus the first-paint frame
};

std::vector<std::pair<std::string, std::string>> plain_env(const fs::path& home, const fs::path& local) {
    return {{"HOME", home.string()},
            {"LOCALAPPDATA", local.string()},
            {"XDG_CONFIG_HOME", ""},
            {"XDG_DATA_HOME", ""},
            {"XDG_CACHE_HOME", ""}};
}

// The system time of a launcher-log line holding `text`.
std::optional<std::chrono::system_clock::time_point> log_time(const fs::path& log, const std::string& text) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos) continue;
        std::tm tm{};
        int year, month, day, hour, minute, second;
        if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6)
            return std::nullopt;
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        double fraction = 0;
        if (line.size() > 19 && line[19] == '.') {
            size_t end = line.find('+', 19);
            fraction = std::stod("0" + line.substr(19, end - 19));
        }
        auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
        return t +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
    }
    return std::nullopt;
}

Run watch_program(FrameWatcher& watcher, platform::SpawnRequest request, double quiet, double limit,
                  const fs::path* launcher_log = nullptr) {
    Run run;
    int pid = -1;
    std::chrono::system_clock::time_point started{};
    auto frames = watcher.watch(
        [&] {
            auto child = platform::spawn_child(request);
            if (child) pid = child->pid;
        },
        until_settled(quiet, limit), &started);
    if (const Frame* f = first_content(frames)) run.first_paint = f->at;
    if (const Frame* f = first_final(frames); f && run.first_paint >= 0) run.final_screen = f->at;
    if (launcher_log && run.first_paint >= 0) {
        for (int i = 0; i < 20 && !log_time(*launcher_log, "interface: página carregada"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (auto logged = log_time(*launcher_log, "interface: página carregada")) {
            auto frame_time = started + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                            std::chrono::duration<double>(run.first_paint));
            run.log_gap_ms = std::chrono::duration<double, std::milli>(*logged - frame_time).count();
        }
    }
    if (pid > 0) end_tree(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (int code = run_inside_display(argc, argv); code >= 0) return code;
    Flags flags(argc, argv);
    const int repeat = static_cast<int>(flags.number("repeat", 5));
    const fs::path dist = flags.text("dist", VEXLO_PAGE_DIST);
    const std::string chromium = flags.text("chromium", "chromium");

    // The built page over loopback HTTP for the browser.
    httplib::Server server;
    server.set_mount_point("/", dist.string());
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    FrameWatcher watcher;
    PairedRounds paint_floor, paint_default, paint_page, signin;
    std::vector<Run> launcher_runs;
    // The first round is not counted: it starts the session's services (the
    // desktop portal, the keyring) that a desktop already runs, and fills the
    // disk cache.
    for (int i = -1; i < repeat; ++i) {
        test::TempDir root("vexlo-bench-paint");
        const fs::path home = root.path() / "home", local = root.path() / "local";
        fs::create_directories(home);
        fs::create_directories(local);

        Run floor, floor_default, page, ours, browser_run;
        auto launcher_side = [&] {
            platform::SpawnRequest launcher;
            launcher.program = VEXLO_LAUNCHER;
            launcher.env = plain_env(home, local);
            launcher.env.push_back({"VEXLO_UI_SELFTEST", "1"});
            // Nothing listens there: no session is stored, so the page calls no cloud.
            launcher.env.push_back({"VEXLO_CLOUD_BASE_URL", "http://127.0.0.1:9"});
            const fs::path log = local / "Vexlo" / "logs" / "launcher.log";
            ours = watch_program(watcher, launcher, 1.5, 15, &log);
        };
        auto other_side = [&] {
            platform::SpawnRequest minimal;
            minimal.program = VEXLO_MINIMAL_WEBVIEW;
            minimal.env = plain_env(home, local);
            // The launcher draws without WebKit's compositor, so its floor does too.
            minimal.args = {"--no-compositing"};
            floor = watch_program(watcher, minimal, 1.0, 10);
            minimal.args = {};
            floor_default = watch_program(watcher, minimal, 1.0, 10);
            minimal.args = {"--no-compositing", dist.string()};
            page = watch_program(watcher, minimal, 1.5, 10);

            platform::SpawnRequest browser;
            browser.program = chromium;
            browser.args = {fmt::format("--app=http://127.0.0.1:{}/index.html", port),
                            fmt::format("--user-data-dir={}", (root.path() / "chromium").string()),
                            "--no-sandbox",
                            "--no-first-run",
                            "--no-default-browser-check",
                            "--password-store=basic",
                            "--window-size=1000,700"};
            browser.env = plain_env(home, local);
            browser_run = watch_program(watcher, browser, 1.5, 20);
        };
        run_round(i, launcher_side, other_side);
        if (i < 0) continue;

        fmt::print("run {} ({}): floor {:.3f} s (WebKit's default {:.3f} s), floor+page {:.3f} s, launcher {:.3f} s "
                   "(sign-in {:.3f} s, log line {}), chromium sign-in {:.3f} s\n",
                   i + 1, first_side(i), floor.first_paint, floor_default.first_paint, page.first_paint,
                   ours.first_paint, ours.final_screen,
                   ours.log_gap_ms ? fmt::format("{:+.1f} ms", *ours.log_gap_ms) : std::string("missing"),
                   browser_run.final_screen);
        launcher_runs.push_back(ours);
        // A program that never painted (-1) leaves its round out of the pairs it is in.
        paint_floor.add(ours.first_paint, floor.first_paint);
        paint_default.add(ours.first_paint, floor_default.first_paint);
        paint_page.add(ours.first_paint, page.first_paint);
        signin.add(ours.final_screen, browser_run.final_screen);
    }
    server.stop();
    serving.join();

    print_paired("first paint, floor (no compositing)", paint_floor, at_most(1.10), "s", "minimal");
    print_paired("first paint, floor (WebKit default)", paint_default, for_reference(), "s", "minimal");
    print_paired("first paint, floor showing our page", paint_page, for_reference(), "s", "minimal+page");
    print_paired("sign-in screen vs chromium --app", signin, at_most(0.8), "s", "chromium");
    double worst_gap = 0;
    bool all_logged = !launcher_runs.empty();
    for (const auto& r : launcher_runs) {
        if (!r.log_gap_ms) all_logged = false;
        else worst_gap = std::max(worst_gap, std::abs(*r.log_gap_ms));
    }
    fmt::print(
        "\"painted\" log line vs first-paint frame: worst {:.1f} ms apart (target <= 15 ms in every round: {})\n",
        worst_gap, target_line(all_logged && worst_gap <= 15));
    return 0;
}
