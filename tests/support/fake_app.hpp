// Lays out managed apps that run the fake_app helper program (see
// tests/helpers/fake_app.cpp for what its FAKE_APP_* variables choose), so
// suites start, probe and stop real processes. The programs the launcher runs
// (the Node runtime's node, the connector's executable) are small scripts that
// export the variables of fake-app.env in their working folder and exec
// fake_app, so the started pid is the fake app itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexlo::test {

namespace fs = std::filesystem;

using FakeEnv = std::map<std::string, std::string>;

// The built fake_app program.
fs::path fake_app_program();

// An executable script that exports <working folder>/fake-app.env when present
// and execs fake_app with its own arguments.
void write_fake_app_launcher(const fs::path& script);
// <dir>/fake-app.env with the given variables (values quoted for the shell).
void write_fake_app_env(const fs::path& dir, const FakeEnv& env);

// runtime/node/bin/node under the data root as a fake_app launcher.
void install_fake_node_runtime(const fs::path& data_root);
// apps/<id> under the data root with a release marker, dist/main and
// fake-app.env; returns the app folder.
fs::path install_fake_node_app(const fs::path& data_root, const std::string& id, const FakeEnv& env = {});

// The connector: apps/vexlo-connect with a release marker; the release folder is
// the app folder itself, or versions/<version> named by the current pointer.
// The program (a fake_app launcher) is written at program_rel under the release
// folder, fake-app.env beside the release's root. Returns the release folder.
fs::path install_fake_connect(const fs::path& data_root, const FakeEnv& env,
                              const std::string& program_rel = "Vexlo.Connect",
                              const std::optional<std::string>& version = std::nullopt);

// The connector's own folder (<LOCALAPPDATA>/vexlo-connect) files the launcher reads.
void write_connect_local_api(const fs::path& local_app_data, uint16_t port);
void write_connect_admin_token(const fs::path& local_app_data, const std::string& token);

// Polls pred every 10 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Waits for a file that fake_app writes (port, child pid) and reads its number.
std::optional<uint32_t> wait_for_number_file(const fs::path& file,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The pids of the running processes whose working folder is dir (an app's
// processes: the launcher starts apps in their folder), zombies left out.
std::vector<uint32_t> processes_working_in(const fs::path& dir);

// SIGKILLs the process trees of every process record under the data root, so a
// failed test leaves no fake app running.
void kill_recorded_apps(const fs::path& data_root);

// A fake app the test starts itself, not through the launcher: in cwd (its
// output goes to cwd/fake-app.out), with env, run from a copy of the program at
// program_copy when one is given. Started once it has printed its start lines;
// killed and reaped when the guard ends.
class RunningFakeApp {
public:
    RunningFakeApp(const fs::path& cwd, const FakeEnv& env, const fs::path& program_copy = {});
    ~RunningFakeApp();
    RunningFakeApp(const RunningFakeApp&) = delete;
    RunningFakeApp& operator=(const RunningFakeApp&) = delete;

    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    std::string output() const;
    void stop();

private:
    fs::path out_;
    int pid_ = -1;
};

}  // namespace vexlo::test
