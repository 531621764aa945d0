// install_release, install_runtime, download_artifact, connect_update_gate and
// cancel_install through the dispatcher: real signed archives on a loopback
// server, their "download-progress" events, cancels in mid-download, and the
// command layer's own texts when a work ends by an exception.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "commands/command_fixture.hpp"
#include "core/markers.hpp"
#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "install/cancel_flags.hpp"
#include "install/install_activity.hpp"
#include "install/launcher_settings.hpp"
#include "install/service_steps.hpp"
#include "install/swap.hpp"
#include "install/verify.hpp"
#include "supervise/app_status.hpp"
#include "supervise/stop.hpp"
#include "support/archive_maker.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::install;

using namespace vexlo::supervise;

using namespace vexlo::core;

using namespace std::chrono_literals;

// The fixed seed gives the same bytes for the same length on every run. Such bytes hardly
// compress, so an archive stays about as large as the noise put into it and its download takes
// several chunks.
std::string noise(size_t n) {
    std::mt19937 rng(11);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

class InstallCommandsTest : public CommandTest {
protected:
    void SetUp() override {
        host.app().manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()}));
        host.app().manage(std::make_shared<LanProbe>(LanProbe{"127.0.0.1:9"}));
        // Polling every 10 ms keeps the health check from slowing the tests; timings that are not
        // named here keep their defaults.
        host.app().manage(
            std::make_shared<ServiceStepTimings>(ServiceStepTimings{.health_poll = 10ms, .backup_timeout = 5s}));
        host.app().manage(std::make_shared<StopTimings>(StopTimings{.grace = 2s, .poll = 10ms}));
        // The releases used here start an app, so a runtime has to be in the data folder before
        // any install begins.
        install_script_node_runtime(data.root());
        ::setenv("VEXLO_TEST_DB", (data.local_app_data() / "db.txt").c_str(), 1);
    }
    void TearDown() override {
        // A successful install leaves a real process running. It is ended here because TearDown
        // comes before the fixture's folders are destroyed.
        kill_recorded_apps(data.root());
        ::unsetenv("VEXLO_TEST_DB");
    }

    // The install_release argument for a fresh install of app at version.
    Json release_request(const std::string& app, const std::string& version, const FileMap& files,
                         std::optional<HttpRoute> route = std::nullopt) {
        // The archive is built once, and the same bytes are served, hashed and signed, so a
        // request is valid by construction. A given route decides how the bytes are sent, and its
        // body is replaced by the archive.
        const std::string bytes = tar_gz_bytes(files);
        const std::string path = "/" + app + "-" + version + ".tar.gz";
        if (route) {
            route->body = bytes;
            server.route(path, *route);
        } else {
            server.serve_bytes(path, bytes);
        }
        // `fromVersion` is null because nothing is installed yet. The steps are in the order they
        // must run: the files are unpacked, swapped into place and started before the health check
        // has anything to ask.
        return Json{{"releaseId", "rel-" + version},
                    {"url", server.url(path)},
                    {"sha256", sha256_hex(bytes)},
                    {"signature", signer.sign(bytes)},
                    {"app", app},
                    {"fromVersion", nullptr},
                    {"toVersion", version},
                    {"steps",
                     Json::array(
                         {Json{{"kind", "extract"}}, Json{{"kind", "swap"}}, Json{{"kind", "start"}, {"service", app}},
                          Json{{"kind", "healthcheck"}, {"url", "http://127.0.0.1/health"}, {"timeout_ms", 5000}}})}};
    }

    // A signed artifact served at path: url, sha256, signature.
    Json artifact(const std::string& path, const std::string& bytes, bool sign = true,
                  std::optional<HttpRoute> route = std::nullopt) {
        // Works like release_request, for a single file. With `sign` false the signature is null
        // while url and digest stay right, so a refusal can be put down to the signature alone.
        if (route) {
            route->body = bytes;
            server.route(path, *route);
        } else {
            server.serve_bytes(path, bytes);
        }
        return Json{{"url", server.url(path)},
                    {"sha256", sha256_hex(bytes)},
                    {"signature", sign ? Json(signer.sign(bytes)) : Json(nullptr)}};
    }

    // Slows a download enough for a cancel to land inside it: 2 MiB in chunks of 64 KiB are 32
    // chunks, and at 20 ms each they take about 640 ms.
    static HttpRoute slow_route() {
        HttpRoute r;
        r.chunk_size = 64 * 1024;
        r.chunk_delay = 20ms;
        return r;
    }

    // Waits for the first progress event of platform, then cancels it.
    std::future<Answer> call_and_cancel_at_first_progress(const std::string& name, const std::string& args,
                                                          const std::string& platform) {
        // The call blocks until its answer, so it runs on a thread of its own. The arguments are
        // captured by copy because the thread goes on after this function has returned.
        auto answered = std::async(std::launch::async, [=, this] { return call(name, args); });
        // A cancel is refused while nothing is registered for the platform. The first progress
        // event shows that the download is under way, so the cancel below must be accepted.
        EXPECT_TRUE(wait_until([&] { return !progress_of(platform).empty(); }, 20s));
        EXPECT_EQ(call("cancel_install", Json{{"platform", platform}}.dump()), ok("null"));
        return answered;
    }

    // Events of other platforms are left out, so a test sees just its own download even when the
    // harness has recorded more.
    std::vector<Json> progress_of(const std::string& platform) const {
        std::vector<Json> out;
        for (auto& e : host.events_named("download-progress")) {
            Json p = Json::parse(e.payload);
            if (p["platform"] == platform) out.push_back(p);
        }
        return out;
    }

    HttpServer server;
    MinisignSigner signer;
    TempDir downloads{"vexlo-apks"};
};

TEST_F(InstallCommandsTest, InstallReleaseEndToEndWithItsProgressEvents) {
    // 600 KiB of noise barely shrink, so with chunks of at most 256 KiB the download needs three
    // or more: 256 + 256 + 88. That is the lower bound checked below.
    const FileMap files = fake_app_release("1.0", {{"blob", noise(600 * 1024)}});
    const Json request = release_request("demo-app", "1.0", files);
    EXPECT_EQ(call("install_release", Json{{"request", request}}.dump()),
              ok(R"({"status":"succeeded","failedStep":null,"error":null,"backupId":null,"recovery":[]})"));
    auto marker = read_release_marker(data.root() / "apps" / "demo-app");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->version, "1.0");
    EXPECT_EQ(marker->releaseId, "rel-1.0");

    auto progress = host.events_named("download-progress");
    ASSERT_GE(progress.size(), 3u);  // one per chunk of at most 256 KiB
    // The archive is built a second time just for its size, which relies on the same files giving
    // an archive of the same length. In the last event the downloaded count must equal the total.
    const std::string size = std::to_string(tar_gz_bytes(files).size());
    EXPECT_EQ(progress.back().payload, R"({"platform":"demo-app","downloaded":)" + size + R"(,"total":)" + size + "}");
    // The registration ended with the work.
    EXPECT_EQ(call("cancel_install", R"({"platform":"demo-app"})"), err("nenhuma instalação de demo-app em andamento"));
}

TEST_F(InstallCommandsTest, CancelInstallStopsAReleaseDownload) {
    const Json request =
        release_request("demo-app", "1.0", fake_app_release("1.0", {{"blob", noise(2 << 20)}}), slow_route());
    auto answered = call_and_cancel_at_first_progress("install_release", Json{{"request", request}}.dump(), "demo-app");
    Answer a = answered.get();
    // A cancelled release is still an ok answer whose outcome says "cancelled". The runtime and
    // artifact commands answer the same event with an error of kind "cancelled".
    ASSERT_TRUE(a.ok) << a.body;
    Json outcome = Json::parse(a.body);
    EXPECT_EQ(outcome["status"], "cancelled");
    EXPECT_EQ(outcome["error"], "cancelado pelo usuário");
    // The marker is what records an installed release, so its absence shows that the cancel came
    // before anything was put in place.
    EXPECT_FALSE(fs::exists(data.root() / "apps" / "demo-app" / ".vexlo-release.json"));
    EXPECT_EQ(call("cancel_install", R"({"platform":"demo-app"})"), err("nenhuma instalação de demo-app em andamento"));
}

TEST_F(InstallCommandsTest, ABaseFolderFailureIsTheSameAnswerFromEveryCommand) {
    // A file where a base folder goes: no command can create it.
    write_file(data.root() / "backups", "not a folder");
    Json runtime = artifact("/node-blocked.tar.gz", "x");
    runtime["version"] = "22.12.0";
    // The answer of local_state serves as the reference: the test does not fix the text, it asks
    // that both installs give the same one. Neither request is at fault, so the blocked folder is
    // what they report.
    const Answer from_state = call("local_state");
    const Answer from_runtime = call("install_runtime", Json{{"platform", "vexlo-node"}, {"request", runtime}}.dump());
    const Answer from_release =
        call("install_release", Json{{"request", release_request("demo-app", "1.0", fake_app_release("1.0"))}}.dump());
    EXPECT_FALSE(from_state.ok);
    EXPECT_EQ(from_release, from_state);
    EXPECT_EQ(from_release.kind, from_state.kind);
    EXPECT_EQ(from_state.kind, "failed");
    EXPECT_EQ(from_runtime, from_state);
    EXPECT_EQ(from_runtime.kind, from_state.kind);
}

TEST_F(InstallCommandsTest, InstallReleaseKeepsTheKindOfAFailedSwapRepair) {
    // A swap cut short parked the app's .env, and a folder now stands where it
    // goes back: the repair fails with the file system's own error.
    const Paths paths{data.root()};
    // The base folders are made first, so that the install does not fail on them but gets as far
    // as the repair.
    ASSERT_TRUE(paths.ensure_base_dirs());
    write_file(paths.app_dir("demo-app") / "keep.txt", "x");
    // Writing a file below the .env path turns .env into a folder. Putting the parked file back
    // then fails with EISDIR, which is the error text expected.
    write_file(paths.env_file("demo-app") / "inside", "x");
    write_file(install::preserved_env_file(paths, "demo-app"), "PORT=1\n");
    const Answer a =
        call("install_release", Json{{"request", release_request("demo-app", "1.0", fake_app_release("1.0"))}}.dump());
    EXPECT_EQ(a, err("erro de arquivo: " + core::os_error_text(EISDIR)));
    // The kind stays "io", that of the underlying error, and is not flattened to "failed" on its
    // way through the command.
    EXPECT_EQ(a.kind, "io");
}

TEST_F(InstallCommandsTest, RefusalsLeaveNoRegistrationBehind) {
    const Json request = release_request("demo-app", "1.0", fake_app_release("1.0"));
    {
        EnvOverride none({"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"});
        // Resolved while the variables are gone, so the handle stays without a data directory
        // until the paths are set again after the block.
        host.app().set_paths(Paths::from_env());  // a start-up without a data directory
        EXPECT_EQ(call("install_release", Json{{"request", request}}.dump()), err("LOCALAPPDATA não está definida"));
    }
    host.app().set_paths(Paths{data.root()});
    Json runtime = artifact("/rt.tar.gz", "x");
    runtime["version"] = "1.0.0";
    // vexlo-edge is a well-formed name but no runtime, so the refusal concerns what the name
    // stands for and not its spelling.
    EXPECT_EQ(call("install_runtime", Json{{"platform", "vexlo-edge"}, {"request", runtime}}.dump()),
              err("vexlo-edge não é um runtime conhecido"));
    // Both refused installs are probed. A registration left behind would make the cancel succeed,
    // and the empty event list adds that neither download began.
    for (const char* id : {"demo-app", "vexlo-edge"})
        EXPECT_EQ(call("cancel_install", Json{{"platform", id}}.dump()),
                  err(std::string("nenhuma instalação de ") + id + " em andamento"));
    EXPECT_TRUE(host.events().empty());
}

TEST_F(InstallCommandsTest, InstallRuntimePlacesTheRuntime) {
    const fs::path pkg = downloads.path() / "node.tar.gz";
    // The entries carry the leading "./" that tar writes when it packs a folder from within; the
    // runtime has to land correctly all the same.
    make_tar_gz(pkg, {{.name = "./", .type = TarEntry::Type::Dir, .mode = 0755},
                      {.name = "./bin/", .type = TarEntry::Type::Dir, .mode = 0755},
                      {.name = "./bin/node", .data = "#!/bin/sh\necho node\n", .mode = 0755},
                      {.name = "./lib/big", .data = noise(300 * 1024)}});
    Json request = artifact("/node-22.tar.gz", read_file(pkg));
    request["version"] = "22.12.0";
    request["releaseId"] = "rt-22";
    EXPECT_EQ(call("install_runtime", Json{{"platform", "vexlo-node"}, {"request", request}}.dump()), ok("null"));
    auto marker = read_runtime_marker(Paths{data.root()}, node_runtime());
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->version, "22.12.0");
    EXPECT_EQ(marker->target, "linux-x64");
    EXPECT_FALSE(progress_of("vexlo-node").empty());

    // Repeats the same request without its signature. It must be refused, and the marker read
    // afterwards shows that the runtime already in place survived the attempt.
    request["signature"] = nullptr;
    Answer unsigned_answer = call("install_runtime", Json{{"platform", "vexlo-node"}, {"request", request}}.dump());
    EXPECT_FALSE(unsigned_answer.ok);
    EXPECT_EQ(read_runtime_marker(Paths{data.root()}, node_runtime())->version, "22.12.0");
}

// The page tells a cancel from a failure by the kind beside the text.
TEST_F(InstallCommandsTest, ACancelledRuntimeInstallIsAnsweredAsACancellation) {
    const fs::path pkg = downloads.path() / "node.tar.gz";
    make_tar_gz(pkg, {{.name = "./bin/node", .data = "#!/bin/sh\necho node\n", .mode = 0755},
                      {.name = "./lib/big", .data = noise(2 << 20)}});
    Json request = artifact("/node-slow.tar.gz", read_file(pkg), true, slow_route());
    // The archive's bytes are already in the server's route, so the file is no longer needed.
    fs::remove(pkg);
    request["version"] = "22.12.0";
    auto answered =
        call_and_cancel_at_first_progress("install_runtime",
                                          Json{{"platform", "vexlo-node"}, {"request", request}}.dump(), "vexlo-node");
    const Answer a = answered.get();
    EXPECT_EQ(a, err("cancelado pelo usuário"));
    // The text alone would be a poor thing to branch on, so the kind is checked beside it; the
    // absent marker shows that no runtime was recorded.
    EXPECT_EQ(a.kind, "cancelled");
    EXPECT_FALSE(read_runtime_marker(Paths{data.root()}, node_runtime()));
}

TEST_F(InstallCommandsTest, DownloadArtifactSavesUnderAFreeNameAndRemembersTheFolder) {
    const std::string apk = noise(300 * 1024);
    // Serves the same bytes again on each call. The file name has blanks around it, and the names
    // expected below show that they are trimmed.
    auto request = [&](bool sign) {
        Json r = artifact("/menu.apk", apk, sign);
        r["platform"] = "vexlo-menu-android";
        r["fileName"] = " menu.apk ";
        r["directory"] = downloads.path().string();
        return Json{{"request", r}}.dump();
    };
    // All three requests ask for the same name and the files are kept, so the command goes on to
    // menu-1.apk and menu-2.apk. The last one is unsigned: it is saved all the same, but reported
    // with `signed` false, where install_runtime refuses.
    struct Case {
        bool sign;
        std::string file;
        bool signed_;
    } cases[] = {{true, "menu.apk", true}, {true, "menu-1.apk", true}, {false, "menu-2.apk", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = downloads.path() / c.file;
        EXPECT_EQ(call("download_artifact", request(c.sign)),
                  ok(Json{{"path", path.string()}, {"fileName", c.file}, {"signed", c.signed_}}.dump()));
        EXPECT_EQ(read_file(path), apk);
    }
    EXPECT_EQ(settings_load(Paths{data.root()}).lastDownloadDir, downloads.path().string());
    EXPECT_FALSE(progress_of("vexlo-menu-android").empty());
}

TEST_F(InstallCommandsTest, DownloadArtifactRefusalsCarryTheirKinds) {
    // A bad platform carries the general kind for invalid names, whereas a bad file name is the
    // command's own refusal and so "failed". The "../menu.apk" case would otherwise write outside
    // the chosen folder.
    struct Case {
        std::string platform;
        std::string file;
        std::string text;
        std::string kind;
    } cases[] = {
        {"Vexlo-Menu", "menu.apk", "nome de aplicativo inválido: Vexlo-Menu", "invalid_app_name"},
        {"../x", "menu.apk", "nome de aplicativo inválido: ../x", "invalid_app_name"},
        {"vexlo-menu-android", "../menu.apk", "nome de arquivo inválido: ../menu.apk", "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The artifact is signed and served properly, which leaves the names as the only reason to
        // refuse it.
        Json r = artifact("/refused.apk", "apk", true);
        r["platform"] = c.platform;
        r["fileName"] = c.file;
        r["directory"] = downloads.path().string();
        const Answer a = call("download_artifact", Json{{"request", r}}.dump());
        EXPECT_EQ(a, err(c.text));
        EXPECT_EQ(a.kind, c.kind);
    }
    EXPECT_TRUE(fs::is_empty(downloads.path()));
}

TEST_F(InstallCommandsTest, CancelInstallStopsAnArtifactDownload) {
    Json r = artifact("/big.apk", noise(2 << 20), true, slow_route());
    r["platform"] = "vexlo-menu-android";
    r["fileName"] = "big.apk";
    r["directory"] = downloads.path().string();
    auto answered =
        call_and_cancel_at_first_progress("download_artifact", Json{{"request", r}}.dump(), "vexlo-menu-android");
    // A second cancel while the work still runs is answered too.
    Answer again = call("cancel_install", R"({"platform":"vexlo-menu-android"})");
    // The download may or may not have ended by now, so both answers are right; which one comes
    // depends on timing.
    EXPECT_TRUE(again == ok("null") || again == err("nenhuma instalação de vexlo-menu-android em andamento"))
        << again.body;
    // Waiting for the answer removes that doubt: the work is over, so the cancel at the end must
    // find no registration. The empty folder shows that no partial file stayed behind.
    const Answer cancelled = answered.get();
    EXPECT_EQ(cancelled, err("cancelado pelo usuário"));
    EXPECT_EQ(cancelled.kind, "cancelled");
    EXPECT_TRUE(fs::is_empty(downloads.path()));
    EXPECT_EQ(call("cancel_install", R"({"platform":"vexlo-menu-android"})"),
              err("nenhuma instalação de vexlo-menu-android em andamento"));
}

TEST_F(InstallCommandsTest, ConnectUpdateGateDecidesFromTheSettings) {
    {
        // The lock is held for the save alone and released at the end of the block, before the
        // command runs.
        auto lock = settings_lock(Paths{data.root()});
        Settings s;
        s.disableConnectAutoUpdate = true;
        ASSERT_TRUE(settings_save(s, Paths{data.root()}));
    }
    EXPECT_EQ(call("connect_update_gate", R"({"installed":"1.2.0","latest":"1.3.0"})"),
              ok(R"({"aplicar":false,"motivo":"atualização automática desligada nas configurações"})"));
    {
        auto lock = settings_lock(Paths{data.root()});
        // Saving default settings takes the switch back, so the gate gets past it and refuses for
        // its next reason.
        ASSERT_TRUE(settings_save(Settings{}, Paths{data.root()}));
    }
    EXPECT_EQ(call("connect_update_gate", "{}"),
              ok(R"({"aplicar":false,"motivo":"connect não está marcado para ficar de pé"})"));
    auto log = launcher_log_messages(data.root());
    // One line for each call. Versions that were not given are logged as "nenhuma", so the second
    // line has that word twice.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "auto-update vexlo-connect: instalada 1.2.0 / publicada 1.3.0 — atualização automática desligada "
                      "nas configurações");
    EXPECT_EQ(log[1], "auto-update vexlo-connect: instalada nenhuma / publicada nenhuma — connect não está marcado "
                      "para ficar de pé");
}

TEST_F(InstallCommandsTest, AWorkEndedByAnExceptionIsAnsweredInTheCommandsOwnText) {
    // A handle without the maintenance set: the works that need it throw.
    AppHandle no_maintenance;
    // Settings, cancel flags and paths are registered, so the work starts normally and fails only
    // when it looks up the state that was left out.
    register_settings(no_maintenance);
    no_maintenance.manage(std::make_shared<CancelFlags>());
    no_maintenance.set_paths(Paths{data.root()});
    const Json release = release_request("demo-app", "1.0", fake_app_release("1.0"));
    // The task number and the name of the state vary and are left open. What is fixed is the
    // prefix, which says which install was interrupted.
    const std::regex release_text(
        R"(instalação de demo-app interrompida: task [0-9]+ panicked with message "estado não registrado: .*")");
    Answer a = call_on(no_maintenance, "install_release", Json{{"request", release}}.dump()).answer;
    EXPECT_TRUE(std::regex_match(a.body, release_text)) << a.body;
    EXPECT_EQ(a.kind, "panic");

    Json runtime = artifact("/rt.tar.gz", "x");
    runtime["version"] = "1.0.0";
    Answer b = call_on(no_maintenance, "install_runtime", Json{{"platform", "vexlo-node"}, {"request", runtime}}.dump())
                   .answer;
    EXPECT_TRUE(
        std::regex_match(b.body, std::regex(R"(instalação interrompida: task [0-9]+ panicked with message ".*")")))
        << b.body;
    // The registration must go even when the work ends by an exception, otherwise the platform
    // would look busy from then on.
    EXPECT_EQ(call_on(no_maintenance, "cancel_install", R"({"platform":"vexlo-node"})").answer,
              err("nenhuma instalação de vexlo-node em andamento"));

    // A page that cannot take events: the emit throws inside the download.
    AppHandle broken_page(
        [](const std::string&, const std::string&) -> bool { throw std::runtime_error("sem janela"); });
    // This handle gets the full state, so the throwing page is the one thing wrong with it.
    commands::register_state(broken_page);
    broken_page.set_paths(Paths{data.root()});
    Json r = artifact("/x.apk", noise(1000));
    r["platform"] = "vexlo-menu-android";
    r["fileName"] = "x.apk";
    r["directory"] = downloads.path().string();
    Answer c = call_on(broken_page, "download_artifact", Json{{"request", r}}.dump()).answer;
    EXPECT_TRUE(std::regex_match(
        c.body,
        std::regex(R"(download de vexlo-menu-android interrompido: task [0-9]+ panicked with message "sem janela")")))
        << c.body;
    // Nothing is left in the user's folder, so the next download of that name works.
    EXPECT_TRUE(fs::is_empty(downloads.path()));
    // The same request through the fixture's own handle, whose page takes events, now succeeds.
    EXPECT_TRUE(call("download_artifact", Json{{"request", r}}.dump()).ok);
}

// Each program registers every setting at start-up; a handle that lacks one is
// a programming error that is answered as such, never run with defaults nobody chose.
TEST_F(InstallCommandsTest, ASettingNobodyRegisteredIsRefusedNotTakenFromTheDefaults) {
    // Written as try and catch because the text of the exception is checked too, not just its
    // type.
    try {
        (void)AppHandle{}.setting<DownloadTimings>();
        ADD_FAILURE() << "an unregistered setting was given";
    } catch (const std::logic_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("configuração não registrada: ")) << e.what();
    }

    // Every shared state a download needs, but no settings.
    AppHandle no_settings;
    // With the shared states in place the lookup that fails is the one for a setting. The two
    // failures have different texts, "estado não registrado" and "configuração não registrada",
    // and the pattern below accepts only the second.
    no_settings.manage(std::make_shared<CancelFlags>());
    no_settings.manage(std::make_shared<InstallActivity>());
    no_settings.set_paths(Paths{data.root()});
    Json r = artifact("/x.apk", noise(1000));
    r["platform"] = "vexlo-menu-android";
    r["fileName"] = "x.apk";
    r["directory"] = downloads.path().string();
    Answer a = call_on(no_settings, "download_artifact", Json{{"request", r}}.dump()).answer;
    EXPECT_TRUE(std::regex_match(a.body, std::regex(R"(download de vexlo-menu-android interrompido: task [0-9]+ )"
                                                    R"(panicked with message "configuração não registrada: .*")")))
        << a.body;
    EXPECT_EQ(a.kind, "panic");
    // The download stopped before it left anything in the folder the user picked.
    EXPECT_TRUE(fs::is_empty(downloads.path()));
}

}  // namespace
}  // namespace vexlo::test
