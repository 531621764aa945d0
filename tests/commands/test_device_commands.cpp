// adb_devices, adb_install, adb_restart with a scripted adb; install_driver and
// driver_failed around real requests to the local HTTP API, which raises
// "driver:ensure" through the command layer.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "commands/command_fixture.hpp"
#include "commands/device_commands.hpp"
#include "core/sha256.hpp"
#include "devices/local_api.hpp"
#include "install/artifact_download.hpp"
#include "install/install_activity.hpp"
#include "install/verify.hpp"
#include "supervise/local_api_state.hpp"
#include "support/archive_maker.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::devices;

using namespace vexlo::install;

using namespace vexlo::supervise;

using namespace vexlo::core;

// Puts both PATH and HOME inside one scratch folder, so an adb that the machine has on its own
// PATH is not picked up. A test that wants adb writes a script into `bin` and later reads the
// files that script leaves beside itself.
class AdbCommandsTest : public CommandTest {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(tmp.path() / "home");
        ::setenv("PATH", bin.c_str(), 1);
        ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
    }
    // Logs each call, prints devices.txt for "devices" and install.txt (exit install.code) for an install.
    void install_fake_adb() {
        // The script sets its own PATH first because the one it inherits holds only `bin`, which
        // has no cat, cp or dirname. printf repeats its format for every argument, so `adb
        // kill-server` is logged as `kill-server|`. For `adb -s SERIAL install -r FILE` the file
        // is `$5`; it is copied before the exit, so even an install told to fail leaves
        // `installed.apk` behind.
        write_script(bin / "adb", R"(PATH=/usr/bin:/bin
d=$(dirname "$0")
printf '%s|' "$@" >> "$d/calls.log"; echo >> "$d/calls.log"
case "$1" in
  devices) cat "$d/devices.txt" 2>/dev/null ;;
  -s) cp "$5" "$d/installed.apk"
      cat "$d/install.txt" 2>/dev/null; exit $(cat "$d/install.code" 2>/dev/null || echo 0) ;;
esac
exit 0
)");
    }
    // An absent log reads as an empty string, so a test can search the calls without first asking
    // whether adb ran.
    std::string calls() const { return fs::exists(bin / "calls.log") ? read_file(bin / "calls.log") : ""; }
    // What the last install handed adb, and whether adb ran an install at all.
    std::string installed() const { return fs::exists(bin / "installed.apk") ? read_file(bin / "installed.apk") : ""; }

    // As a member it is constructed before SetUp runs, so the setenv calls there come after it and
    // are not undone by it.
    EnvOverride env{"PATH", "HOME", "USERPROFILE", "ANDROID_HOME", "ANDROID_SDK_ROOT"};
    TempDir tmp{"vexlo-adb"};
    // Built from `tmp`, so it has to stay declared after it: members are initialised in
    // declaration order.
    fs::path bin = tmp.path() / "bin";
};

// No script is written here, so `bin` is an empty folder. Listing devices is still an ok answer
// with a null path and no devices, while restart and install are refused. The install is refused
// for the lack of adb, although its APK was not downloaded by the launcher either.
TEST_F(AdbCommandsTest, WithoutAdb) {
    EXPECT_EQ(call("adb_devices"), ok(R"({"adbPath":null,"bundled":false,"devices":[]})"));
    EXPECT_EQ(call("adb_restart"), err("ADB não encontrado nesta máquina"));
    EXPECT_EQ(call("adb_install", R"({"serial":"x","path":"/tmp/a.apk"})"), err("ADB não encontrado nesta máquina"));
}

TEST_F(AdbCommandsTest, DevicesRestartAndInstallThroughAdb) {
    install_fake_adb();
    // The heading line must not become a device. The first device shows the underscores of
    // `model:` turned into spaces, Galaxy_Tab_A to "Galaxy Tab A"; the second has no model and
    // comes back as null. An unauthorized device is listed too, with its state.
    write_file(bin / "devices.txt",
               "List of devices attached\nR58M123 device usb:1-1 product:x model:Galaxy_Tab_A device:gt\n"
               "emulator-5554 unauthorized\n");
    const std::string adb = (bin / "adb").string();
    EXPECT_EQ(
        call("adb_devices"),
        ok(R"({"adbPath":")" + adb +
           R"(","bundled":false,"devices":[{"serial":"R58M123","state":"device","model":"Galaxy Tab A"},{"serial":"emulator-5554","state":"unauthorized","model":null}]})"));
    EXPECT_EQ(call("adb_restart"), ok("null"));
    // An answer of null would look the same if adb had not been run, so the restart is proven from
    // the call log.
    EXPECT_NE(calls().find("kill-server|"), std::string::npos);

    const fs::path apk = tmp.path() / "menu.apk";
    write_file(apk, "apk");
    // As download_artifact leaves it: the digest its bytes were proven to have.
    host.app().state<VerifiedDownloads>()->remember(apk.string(), sha256_hex("apk"));
    // Each case sets what the script prints and the code it exits with, then gives the answer and
    // the last launcher log line expected. The "file gone" case scripts a success, so its failure
    // can come only from the path. That path has no remembered digest either, yet the answer
    // speaks of the absent file.
    struct Case {
        const char* name;
        std::string install_output;
        std::string code;
        fs::path path;
        Answer expected;
        std::string log;
    } cases[] = {
        {"installed", "Performing Streamed Install\nSuccess\n", "0", apk, ok("null"),
         "adb_install " + apk.string() + " ok"},
        {"refused by adb", "Failure [INSTALL_FAILED_OLDER_SDK]\n", "1", apk, err("o ADB não conseguiu instalar o app"),
         ""},
        {"file gone", "Success\n", "0", tmp.path() / "gone.apk",
         err("o arquivo " + (tmp.path() / "gone.apk").string() + " não existe mais"),
         "adb_install " + (tmp.path() / "gone.apk").string() + " FALHOU: o arquivo " +
             (tmp.path() / "gone.apk").string() + " não existe mais"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are rewritten on every pass because the script reads them at each install;
        // otherwise the exit code 1 of the refused case would carry over to the next one.
        write_file(bin / "install.txt", c.install_output);
        write_file(bin / "install.code", c.code);
        Answer a = call("adb_install", Json{{"serial", "R58M123"}, {"path", c.path.string()}}.dump());
        if (std::string(c.name) == "refused by adb") {
            // The mapped text depends on adb's output; what matters is a failure logged as such.
            EXPECT_FALSE(a.ok);
            // The log line is built from the answer itself, so the test ties the two together
            // without fixing the text that is derived from adb's output.
            EXPECT_EQ(launcher_log_messages(data.root()).back(), "adb_install " + apk.string() + " FALHOU: " + a.body);
            continue;
        }
        EXPECT_EQ(a, c.expected);
        EXPECT_EQ(launcher_log_messages(data.root()).back(), c.log);
    }
    // Checks the order of the arguments up to the file: serial first, then a reinstall with `-r`.
    // The file's own path is looked for separately below, where it must not appear.
    EXPECT_NE(calls().find("-s|R58M123|install|-r|"), std::string::npos);
    EXPECT_EQ(calls().find(apk.string()), std::string::npos) << "adb gets a private copy, not the file itself";
    // The path handed to adb differs from the APK's, so the bytes the script copied are what show
    // that the private copy has the same content.
    EXPECT_EQ(installed(), "apk");
}

// The APK is saved in a folder the user picked, which another account may
// write to: replaced there after its download, it is not what the device gets.
TEST_F(AdbCommandsTest, OnlyTheDownloadedAndProvenApkIsInstalled) {
    install_fake_adb();
    write_file(bin / "install.txt", "Success\n");
    HttpServer server;
    MinisignSigner signer;
    // The command checks signatures against the key registered in the app, so the test signer's
    // public key has to be in place before the first download.
    host.app().manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()}));
    const std::string apk_bytes = "APK publicado";
    server.serve_bytes("/orders.apk", apk_bytes);
    const fs::path shared = tmp.path() / "compartilhada";
    fs::create_directories(shared);
    // Downloads a new copy for each case, since the cases spoil the one they get. The path is
    // taken from the answer and not joined from `directory` and `fileName`, because the command
    // picks another name when the requested one is taken.
    auto download = [&] {
        const Json request = {{"platform", "vexlo-orders"},      {"fileName", "vexlo-orders-1.0.apk"},
                              {"directory", shared.string()},    {"url", server.url("/orders.apk")},
                              {"sha256", sha256_hex(apk_bytes)}, {"signature", signer.sign(apk_bytes)}};
        Answer a = call("download_artifact", Json{{"request", request}}.dump());
        EXPECT_TRUE(a.ok) << a.body;
        return Json::parse(a.body)["path"].get<std::string>();
    };
    // `meddle` changes the saved file between its download and its install. `want` is the refusal
    // expected, with `{}` standing for the saved path.
    struct Case {
        const char* name;
        std::function<void(const fs::path& saved)> meddle;
        std::string want;  // empty: installed
        bool needs_root = false;
    };
    const std::vector<Case> cases{
        {"left as it was", [](const fs::path&) {}, ""},
        {"replaced by other bytes",
         [](const fs::path& saved) {
             // Removing first makes this a new file under the old name, as a replacement by
             // someone else would be, and not a write into the downloaded one.
             fs::remove(saved);
             write_file(saved, "APK de outra conta");
         },
         "o arquivo {} mudou depois de baixado e verificado: baixe o APK de novo"},
        {"replaced by another user's file",
         [](const fs::path& saved) {
             // The replacement has exactly the published bytes, so its digest would match. The
             // refusal must therefore come from the owner of the file, which is the one thing that
             // differs.
             fs::remove(saved);
             write_file(saved, "APK publicado");
             // A failed ASSERT inside a lambda returns from the lambda and not from the test, so
             // the install below would still be attempted and reported as well.
             ASSERT_EQ(::chown(saved.c_str(), 65534, 65534), 0);
         },
         "o arquivo {} pertence a outro usuário", true},
        {"replaced by a link",
         [&](const fs::path& saved) {
             // The link leads to a file with the published bytes: code that followed it would find
             // the right digest. The refusal has to come from the path not being a regular file.
             write_file(tmp.path() / "outro.apk", "APK publicado");
             fs::remove(saved);
             fs::create_symlink(tmp.path() / "outro.apk", saved);
         },
         "o arquivo {} não é um arquivo comum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changing a file's owner needs root. Other users pass over this one case with `continue`;
        // GTEST_SKIP would end the whole test and drop the cases after it.
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root can give a file to another user\n";
            continue;
        }
        const fs::path saved = download();
        c.meddle(saved);
        // Clears what the previous case installed, so that an empty `installed()` below speaks of
        // this case alone. fs::remove does not fail when the file is absent, as on the first pass.
        fs::remove(bin / "installed.apk");
        Answer a = call("adb_install", Json{{"serial", "R58M123"}, {"path", saved.string()}}.dump());
        if (c.want.empty()) {
            EXPECT_EQ(a, ok("null"));
            EXPECT_EQ(installed(), apk_bytes);
        } else {
            // fmt checks format strings at compile time; `want` is known only at run time and has
            // to be wrapped in fmt::runtime.
            EXPECT_EQ(a, err(fmt::format(fmt::runtime(c.want), saved.string())));
            EXPECT_EQ(installed(), "") << "adb installed nothing";
        }
        // Frees the name for the next download. For the link case this removes the link and leaves
        // its target.
        fs::remove(saved);
    }
    // A file this run never downloaded has nothing to be proven against.
    write_file(shared / "avulso.apk", apk_bytes);
    // Same bytes and same folder as the good download, and still refused: what counts is the
    // digest remembered for that path, not the content alone.
    EXPECT_EQ(call("adb_install", Json{{"serial", "R58M123"}, {"path", (shared / "avulso.apk").string()}}.dump()),
              err("o arquivo " + (shared / "avulso.apk").string() +
                  " não foi baixado e verificado pelo launcher: baixe o APK de novo"));
    EXPECT_EQ(installed(), "");
}

// ---- drivers: one local HTTP API per process ----

const std::string kPackage = "thermo@2.1.0";

// Shared by the driver tests of the process. The harness belongs to the API and not to a fixture,
// so its events and its registered state outlive each test.
struct Api {
    TempDir dir{"vexlo-api"};
    CommandHarness host;
    std::string url;
    std::string token;
};

// Started on first use, raising its events into its own harness.
Api& api() {
    // The static is initialised on the first call and the object is not deleted, so the API's
    // harness and folder stay valid until the process ends. If the start throws, the static
    // remains uninitialised and the next call tries again.
    static Api* a = [] {
        auto* x = new Api;
        AppHandle app = x->host.app();
        // The callback captures the handle by value because it is called long after this
        // initialiser has returned.
        auto started = start_local_api(x->dir.path() / "Vexlo", x->dir.path() / "vexlo-connect",
                                       [app](const std::string& p, const std::string& t) {
                                           commands::emit_driver_ensure(app, p, t);
                                       });
        if (!started) throw std::runtime_error(started.error().text());
        x->url = local_api_state()->url;
        x->token = local_api_state()->token;
        return x;
    }();
    return *a;
}

// The connector's request: the status the API answered.
std::string ensure(const std::string& package, const std::string& target) {
    httplib::Client client(api().url);
    auto res = client.Post("/drivers/ensure", {{"Authorization", "Bearer " + api().token}},
                           Json{{"package", package}, {"target", target}}.dump(), "application/json");
    // Both fallback texts are in angle brackets, so a failed comparison shows at once whether no
    // response came or a response had no status.
    if (!res) return "<no answer>";
    return Json::parse(res->body).value("status", "<no status>");
}

class DriverCommandsTest : public CommandTest {
protected:
    void SetUp() override { host.app().manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()})); }

    // Builds the arguments of install_driver around a real zip. The file and its URL are named
    // after the target, for example /linux-x64.zip, and the digest is taken from the very bytes
    // served. With `sign` false the signature is null while the rest stays valid.
    Json driver_args(const std::string& target, bool sign) {
        const fs::path zip = work.path() / (target + ".zip");
        make_zip(zip, {{"driver.json", R"({"name":"thermo","library":"lib/thermo.so"})"}, {"lib/thermo.so", "ELF"}});
        const std::string bytes = read_file(zip);
        http.serve_bytes("/" + target + ".zip", bytes);
        return Json{{"package", kPackage},
                    {"target", target},
                    {"url", http.url("/" + target + ".zip")},
                    {"sha256", sha256_hex(bytes)},
                    {"signature", sign ? Json(signer.sign(bytes)) : Json(nullptr)}};
    }
    // The count covers the whole process, as earlier tests used the same harness. Tests therefore
    // take it at their start and compare against `before + 1`, not against 1.
    size_t ensure_events() const { return api().host.events_named("driver:ensure").size(); }

    HttpServer http;
    MinisignSigner signer;
    TempDir work{"vexlo-drv"};
};

// Runs first (declaration order): nothing of the local API exists yet.
TEST_F(DriverCommandsTest, A_BeforeTheLocalApiStarts) {
    // Shuffling or repeating the tests can let another one start the API first. It cannot be
    // unstarted from here, so the test is skipped and not failed.
    if (local_api_state()) GTEST_SKIP() << "the local API already runs in this process";
    EXPECT_EQ(call("install_driver", driver_args("linux-x64", true).dump()),
              err("API local do launcher não está de pé"));
    // The refusal comes before anything is logged. driver_failed, in contrast, is answered ok even
    // with no API to tell.
    EXPECT_FALSE(fs::exists(data.root() / "logs" / "launcher.log"));
    EXPECT_EQ(call("driver_failed", R"({"package":"thermo@2.1.0","target":"linux-x64"})"), ok("null"));
}

TEST_F(DriverCommandsTest, InstalledDriverSettlesTheJob) {
    const std::string target = "linux-x64";
    // The one API of the process logs where this test looks.
    api().host.app().set_paths(Paths{data.root()});
    // Every fixture makes a new signer, while the API's harness keeps the key of the test before.
    // Without this line the signature below would be checked against that older key.
    api().host.app().manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()}));
    const size_t before = ensure_events();
    EXPECT_EQ(ensure(kPackage, target), "downloading");
    ASSERT_EQ(ensure_events(), before + 1);
    EXPECT_EQ(api().host.events_named("driver:ensure").back().payload,
              R"({"package":"thermo@2.1.0","target":"linux-x64"})");
    // The job from the first request is still open, so the connector hears the same status and no
    // second event is raised: one job asks the page for one download.
    EXPECT_EQ(ensure(kPackage, target), "downloading");
    EXPECT_EQ(ensure_events(), before + 1);

    // Goes through the API's own harness, as that is the one given this test's paths and key
    // above.
    EXPECT_EQ(api().host.call("install_driver", driver_args(target, true).dump()), ok("null"));
    const fs::path installed = api().dir.path() / "vexlo-connect" / "drivers" / "thermo" / "2.1.0" / target;
    EXPECT_TRUE(fs::exists(installed / "driver.json"));
    EXPECT_EQ(ensure(kPackage, target), "ready");
    EXPECT_EQ(ensure_events(), before + 1);
    // Compares the whole log, so it also shows that the four requests to the API added no lines of
    // their own.
    EXPECT_EQ(launcher_log_messages(data.root()),
              (std::vector<std::string>{"install_driver thermo@2.1.0 linux-x64",
                                        "  driver thermo@2.1.0 instalado em " + installed.string()}));
}

TEST_F(DriverCommandsTest, FailedDriverIsReportedOnceThenAskedAgain) {
    // Each driver test has its own target, because jobs live in the one API of the process and a
    // driver left ready by another test would change the first answer.
    const std::string target = "linux-arm64";
    api().host.app().set_paths(Paths{data.root()});
    api().host.app().manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()}));
    const size_t before = ensure_events();
    EXPECT_EQ(ensure(kPackage, target), "downloading");
    // The unsigned archive is what makes this install fail; its URL and digest are right.
    Answer refused = api().host.call("install_driver", driver_args(target, false).dump());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(launcher_log_messages(data.root()).back(), "  driver thermo@2.1.0 FALHOU: " + refused.body);
    // Hearing "failed" uses the mark up. This request raises no event, so the count stays at
    // before + 1; the next one finds no job, opens a new one and brings it to before + 2.
    EXPECT_EQ(ensure(kPackage, target), "failed");
    EXPECT_EQ(ensure_events(), before + 1);
    EXPECT_EQ(ensure(kPackage, target), "downloading");
    EXPECT_EQ(ensure_events(), before + 2);

    // The page gives up on it: the connector hears "failed" once.
    EXPECT_EQ(api().host.call("driver_failed", Json{{"package", kPackage}, {"target", target}}.dump()), ok("null"));
    EXPECT_EQ(ensure(kPackage, target), "failed");
    // With no job at all, driver_failed still leaves the mark.
    EXPECT_EQ(api().host.call("driver_failed", Json{{"package", "other@1.0"}, {"target", target}}.dump()), ok("null"));
    // No request was made for this package before, so the status can come only from the mark that
    // driver_failed left.
    EXPECT_EQ(ensure("other@1.0", target), "failed");
}

// The launcher's own update ends by restarting the program: a driver install
// that began during one of its steps would be cut, so it is refused and the
// connector hears "failed" (and asks again later).
TEST_F(DriverCommandsTest, RefusedWhileTheLauncherUpdates) {
    const std::string target = "linux-riscv64";
    api().host.app().set_paths(Paths{data.root()});
    api().host.app().manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()}));
    EXPECT_EQ(ensure(kPackage, target), "downloading");
    {
        // The step lasts as long as this variable. The inner block ends it before the checks that
        // follow, and before any later test that installs through the same harness.
        auto step = begin_update_step(api().host.app().state<InstallActivity>());
        ASSERT_TRUE(step.has_value()) << step.error().text();
        EXPECT_EQ(api().host.call("install_driver", driver_args(target, true).dump()),
                  err(std::string(kLauncherUpdatingText)));
    }
    // The refusal is logged like any other failed install, with the same text that was answered.
    EXPECT_EQ(launcher_log_messages(data.root()).back(),
              "  driver thermo@2.1.0 FALHOU: " + std::string(kLauncherUpdatingText));
    EXPECT_EQ(ensure(kPackage, target), "failed");
    // The arguments were signed and complete, so nothing but the running update step kept the
    // driver from being placed.
    EXPECT_FALSE(fs::exists(api().dir.path() / "vexlo-connect" / "drivers" / "thermo" / "2.1.0" / target));
}

}  // namespace
}  // namespace vexlo::test
