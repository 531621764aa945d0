/*
 * Test apps are laid out on disk as small shell launchers plus an environment file, and the
 * processes they become are watched and cleaned up. The installers write the launcher, the
 * variables and the release marker under a data root; starting the app is left to the caller. The
 * polling helpers then wait for what the process writes, and the /proc scan and the record-based
 * kill find processes by folder or by stored record. RunningFakeApp takes the other route: it
 * spawns the program directly, holds its pid and ends it itself.
 */
#include "support/fake_app.hpp"

#include <thread>

#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "platform/child_process.hpp"
#include "platform/proc.hpp"
#include "supervise/app_status.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::test {

namespace fs = std::filesystem;

namespace {

// Single quotes stop the shell from expanding anything inside. A quote in the value closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void write_marker(const fs::path& app_dir, const std::string& id) {
    core::ReleaseMarker m{id, "1.0.0", std::nullopt, core::now_rfc3339()};
    if (!core::write_release_marker(app_dir, m)) throw std::runtime_error("release marker not written");
}

}  // namespace

fs::path fake_app_program() { return fs::path(VEXLO_TEST_BIN_DIR) / "fake_app"; }

void write_fake_app_launcher(const fs::path& script) {
    // set -a exports each variable the sourced file assigns, so exec passes them on; plain
    // assignments would stay in the shell. The file is looked up in the working folder, not beside
    // the script, so the caller's choice of folder decides which variables apply.
    write_script(script, "if [ -f ./fake-app.env ]; then set -a; . ./fake-app.env; set +a; fi\nexec " +
                             shell_quote(fake_app_program().string()) + " \"$@\"\n");
}

void write_fake_app_env(const fs::path& dir, const FakeEnv& env) {
    std::string text;
    // Only the value is quoted. The key is written as it is and must be a valid shell variable
    // name.
    for (const auto& [k, v] : env) text += k + "=" + shell_quote(v) + "\n";
    write_file(dir / "fake-app.env", text);
}

void install_fake_node_runtime(const fs::path& data_root) {
    write_fake_app_launcher(data_root / "runtime" / "node" / "bin" / "node");
}

fs::path install_fake_node_app(const fs::path& data_root, const std::string& id, const FakeEnv& env) {
    fs::path dir = data_root / "apps" / id;
    fs::create_directories(dir / "dist");
    // The contents are never run by the fake runtime, which hands its arguments to fake_app; the
    // file just has to exist.
    write_file(dir / "dist" / "main.js", "// started through the fake node runtime\n");
    write_fake_app_env(dir, env);
    write_marker(dir, id);
    return dir;
}

// The marker stays in the app folder even when the release lives below it. With version "2.0.0"
// the program and fake-app.env go to versions/2.0.0 and the file current holds "2.0.0"; without
// one, release and app folder are the same. The variables are found only if the program starts
// with the release folder as its working folder.
fs::path install_fake_connect(const fs::path& data_root, const FakeEnv& env, const std::string& program_rel,
                              const std::optional<std::string>& version) {
    fs::path app = data_root / "apps" / "vexlo-connect";
    fs::create_directories(app);
    write_marker(app, "vexlo-connect");
    fs::path release = app;
    if (version) {
        release = app / "versions" / *version;
        fs::create_directories(release);
        write_file(app / "current", *version);
    }
    write_fake_app_launcher(release / program_rel);
    write_fake_app_env(release, env);
    return release;
}

void write_connect_local_api(const fs::path& local_app_data, uint16_t port) {
    write_file(local_app_data / "vexlo-connect" / "local-api.json", "{\"port\": " + std::to_string(port) + "}");
}

void write_connect_admin_token(const fs::path& local_app_data, const std::string& token) {
    write_file(local_app_data / "vexlo-connect" / "admin.token", token);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so pred runs at least once even with a zero timeout, and
        // once more after the last sleep. The call may therefore overrun the timeout by a sleep
        // and one run of pred.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A file that is missing, empty or not yet a number counts as "not there yet" and is read again,
// since the writer may be caught between creating and filling it. The result stays empty if the
// timeout passes first.
std::optional<uint32_t> wait_for_number_file(const fs::path& file, std::chrono::milliseconds timeout) {
    std::optional<uint32_t> value;
    wait_until(
        [&] {
            std::error_code ec;
            if (!fs::exists(file, ec)) return false;
            std::string text = read_file(file);
            if (text.empty()) return false;
            try {
                value = static_cast<uint32_t>(std::stoul(text));
            } catch (...) {
                return false;
            }
            return true;
        },
        timeout);
    return value;
}

std::vector<uint32_t> processes_working_in(const fs::path& dir) {
    std::vector<uint32_t> pids;
    std::error_code ec;
    // The kernel's cwd links hold resolved paths, so dir must have its own links resolved or the
    // comparison would miss.
    const fs::path want = fs::weakly_canonical(dir, ec);
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // /proc also holds entries such as self and meminfo; only all-digit names are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const uint32_t pid = static_cast<uint32_t>(std::stoul(name));
        // A separate error code, because ec ends the loop: a process that exits during the scan,
        // or whose cwd may not be read, is skipped and the scan goes on.
        std::error_code link_ec;
        fs::path cwd = fs::read_symlink(it->path() / "cwd", link_ec);
        if (link_ec || cwd != want || !platform::process_running(pid)) continue;
        pids.push_back(pid);
    }
    return pids;
}

// Does nothing when there is no apps folder, so it can run in cleanup after a test that installed
// nothing.
void kill_recorded_apps(const fs::path& data_root) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(data_root / "apps", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        fs::path record = it->path() / ".vexlo-process.json";
        if (!fs::exists(record, ec)) continue;
        auto marker = core::stored_marker_from_json(read_file(record));
        // Only a record whose process is still the one started (never a reused pid).
        if (marker && marker->pid != platform::current_process_id() && supervise::process_record_alive(*marker))
            (void)platform::signal_process_tree(marker->pid, platform::StopSignal::kill);
    }
}

RunningFakeApp::RunningFakeApp(const fs::path& cwd, const FakeEnv& env, const fs::path& program_copy)
    : out_(cwd / "fake-app.out") {
    fs::path program = fake_app_program();
    // Running from a copy gives the process a different executable path from the built program's.
    if (!program_copy.empty()) {
        fs::create_directories(program_copy.parent_path());
        fs::copy_file(program, program_copy, fs::copy_options::overwrite_existing);
        program = program_copy;
    }
    platform::SpawnRequest req;
    req.program = program.string();
    req.cwd = cwd;
    req.env.assign(env.begin(), env.end());
    // Starting from an empty file keeps the output of an earlier run in the same folder from
    // passing the start check below.
    req.stdout_to = platform::ChildStdio::truncate_to(out_);
    auto child = platform::spawn_child(req);
    if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error().message());
    // Stored before the wait, so that stop() has a pid to kill if the start fails.
    pid_ = child->pid;
    // Its start lines end with the working folder's.
    if (!wait_until([&] {
            const std::string out = output();
            // The file may be read in the middle of a write. Requiring a final newline rejects a
            // cut line such as "cwd=/tm".
            return out.starts_with("fake_app start") && out.find("\ncwd=") != std::string::npos && out.ends_with('\n');
        })) {
        // A constructor that throws gets no destructor call, so the child must be ended here.
        stop();
        throw std::runtime_error("the fake app never started");
    }
}

RunningFakeApp::~RunningFakeApp() { stop(); }

std::string RunningFakeApp::output() const {
    std::error_code ec;
    return fs::exists(out_, ec) ? read_file(out_) : std::string();
}

// Killing comes before waiting, or the wait could last as long as the app does. The pid is then
// cleared, so a second call, or the destructor after an explicit stop, does nothing; pid() returns
// 4294967295 from then on.
void RunningFakeApp::stop() {
    if (pid_ <= 0) return;
    (void)platform::kill_child(pid_);
    (void)platform::wait_child(pid_);
    pid_ = -1;
}

}  // namespace vexlo::test
