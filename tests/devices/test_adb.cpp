// adb is replaced by shell scripts named adb that print scripted device lists
// and install answers, placed where the launcher looks for the real one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "core/process_runner.hpp"
#include "core/sha256.hpp"
#include "devices/adb.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::devices;

using namespace vexlo::core;

using test::read_file;
using test::TempDataDir;
using test::TempDir;
using test::write_file;
using test::write_script;

// ---- candidate folders (pure) ----

TEST(AdbCandidates, WindowsTableInOrder) {
    AdbEnvironment env;
    env.exe_dir = "C:\\Program Files\\Vexlo";
    // Entries are split at semicolons outside quotes, so "C:\Tools;x" stays one folder and loses
    // its quotes. The relative entry and the empty one between the two semicolons are dropped,
    // while D:/sdk/pt counts as absolute despite its forward slashes.
    env.path = "C:\\Windows;\"C:\\Tools;x\";relative\\bin;;D:/sdk/pt";
    env.android_home = "E:\\Android";
    // The trailing backslash must not be doubled when platform-tools is appended.
    env.android_sdk_root = "F:\\Sdk\\";
    env.home = "C:\\Users\\ana";
    // Set only to show that it is left out: no folder of this user may appear below while HOME has
    // a value.
    env.userprofile = "C:\\Users\\other";
    env.localappdata = "C:\\Users\\ana\\AppData\\Local";
    // Order matters, since the search takes the first folder that holds adb: the executable's own
    // folder, PATH, the two Android variables, the home folders, LOCALAPPDATA, then the fixed
    // drive folders. Paths are compared as text, so the mixed slashes in the home entries are part
    // of what is expected.
    std::vector<std::string> want = {
        "C:\\Program Files\\Vexlo",
        "C:\\Windows",
        "C:\\Tools;x",
        "D:/sdk/pt",
        "E:\\Android\\platform-tools",
        "F:\\Sdk\\platform-tools",
        "C:\\Users\\ana\\platform-tools",
        "C:\\Users\\ana\\Downloads\\platform-tools",
        "C:\\Users\\ana\\Library/Android/sdk/platform-tools",
        "C:\\Users\\ana\\Android/Sdk/platform-tools",
        "C:\\Users\\ana\\AppData\\Local\\Android\\Sdk\\platform-tools",
        "C:\\platform-tools",
        "C:\\adb",
    };
    EXPECT_EQ(adb_candidate_folders(AdbOs::Windows, env), want);
    EXPECT_EQ(adb_file_name(AdbOs::Windows), "adb.exe");
}

TEST(AdbCandidates, LinuxTableSkipsRelativeEntriesAndHasNoDriveFolders) {
    AdbEnvironment env;
    env.exe_dir = "/opt/vexlo";
    // An empty PATH entry means the working folder on POSIX systems, so the gap between the two
    // colons is dropped along with bin and ./tools. Only the two absolute entries are kept.
    env.path = "/usr/bin:bin::./tools:/home/ana/pt";
    env.home = "/home/ana";
    std::vector<std::string> want = {
        "/opt/vexlo",
        "/usr/bin",
        "/home/ana/pt",
        "/home/ana/platform-tools",
        "/home/ana/Downloads/platform-tools",
        "/home/ana/Library/Android/sdk/platform-tools",
        "/home/ana/Android/Sdk/platform-tools",
    };
    EXPECT_EQ(adb_candidate_folders(AdbOs::Linux, env), want);
    EXPECT_EQ(adb_file_name(AdbOs::Linux), "adb");
}

TEST(AdbCandidates, HomeFallsBackToUserProfileOnlyWhenHomeIsUnset) {
    AdbEnvironment env;
    env.userprofile = "C:\\Users\\bia";
    // Four folders come from the profile and two are the fixed drive folders, which need no
    // variable.
    auto c = adb_candidate_folders(AdbOs::Windows, env);
    std::vector<std::string> want = {
        "C:\\Users\\bia\\platform-tools",
        "C:\\Users\\bia\\Downloads\\platform-tools",
        "C:\\Users\\bia\\Library/Android/sdk/platform-tools",
        "C:\\Users\\bia\\Android/Sdk/platform-tools",
        "C:\\platform-tools",
        "C:\\adb",
    };
    EXPECT_EQ(c, want);

    // HOME now has a value, so USERPROFILE, still set, must no longer contribute. A bare drive
    // root joins to H:\platform-tools with a single backslash.
    env.home = "H:\\";
    c = adb_candidate_folders(AdbOs::Windows, env);
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[0], "H:\\platform-tools");
    for (const auto& f : c) EXPECT_EQ(f.find("bia"), std::string::npos) << f;
}

TEST(AdbCandidates, RelativeWindowsPathEntriesAreSkipped) {
    AdbEnvironment env;
    // On Windows \rooted depends on the current drive and C:relative on the current folder of
    // drive C, so both count as relative. A network share and a full drive path are complete in
    // themselves and stay.
    env.path = "tools;\\rooted;C:relative;\\\\server\\share;C:\\ok";
    auto c = adb_candidate_folders(AdbOs::Windows, env);
    std::vector<std::string> want = {"\\\\server\\share", "C:\\ok", "C:\\platform-tools", "C:\\adb"};
    EXPECT_EQ(c, want);
}

TEST(AdbCandidates, EmptyOrRelativeVariablesGiveNoFolder) {
    struct Case {
        AdbOs os;
        // A pointer to member lets one table set whichever variable the row is about.
        std::optional<std::string> AdbEnvironment::*field;
        std::string value;
    };
    const Case cases[] = {
        {AdbOs::Linux, &AdbEnvironment::home, ""},
        {AdbOs::Linux, &AdbEnvironment::home, "ana"},
        {AdbOs::Linux, &AdbEnvironment::home, "./ana"},
        {AdbOs::Linux, &AdbEnvironment::userprofile, ""},
        {AdbOs::Linux, &AdbEnvironment::userprofile, "Users/ana"},
        {AdbOs::Linux, &AdbEnvironment::android_home, ""},
        {AdbOs::Linux, &AdbEnvironment::android_home, "sdk"},
        {AdbOs::Linux, &AdbEnvironment::android_sdk_root, ""},
        {AdbOs::Linux, &AdbEnvironment::android_sdk_root, "../sdk"},
        {AdbOs::Linux, &AdbEnvironment::localappdata, ""},
        {AdbOs::Linux, &AdbEnvironment::localappdata, "AppData"},
        {AdbOs::Linux, &AdbEnvironment::exe_dir, ""},
        {AdbOs::Windows, &AdbEnvironment::home, ""},
        {AdbOs::Windows, &AdbEnvironment::home, "C:ana"},
        {AdbOs::Windows, &AdbEnvironment::userprofile, "\\Users\\ana"},
        {AdbOs::Windows, &AdbEnvironment::android_home, "sdk"},
        {AdbOs::Windows, &AdbEnvironment::android_sdk_root, ""},
        {AdbOs::Windows, &AdbEnvironment::localappdata, "AppData\\Local"},
    };
    // A fresh environment for each row leaves the tested variable as the only possible source of
    // folders.
    for (const auto& c : cases) {
        AdbEnvironment env;
        env.*c.field = c.value;
        std::vector<std::string> want;
        // The two fixed drive folders do not depend on the environment, so they remain on Windows
        // even when the variable gives nothing. On Linux the list must be empty.
        if (c.os == AdbOs::Windows) want = {"C:\\platform-tools", "C:\\adb"};
        EXPECT_EQ(adb_candidate_folders(c.os, env), want) << "\"" << c.value << "\"";
    }

    // An unusable HOME is not replaced by USERPROFILE: that one serves only where HOME is unset.
    AdbEnvironment env;
    env.home = "";
    env.userprofile = "/home/ana";
    EXPECT_EQ(adb_candidate_folders(AdbOs::Linux, env), std::vector<std::string>{});
}

TEST(AdbLocate, APlantedAdbInTheWorkingFolderIsNotFound) {
    TempDir t;
    // Both scripts sit where a relative candidate would lead from the working folder: an empty
    // HOME would give platform-tools, and ANDROID_HOME=sdk would give sdk/platform-tools.
    write_script(t.path() / "platform-tools" / "adb", "exit 0\n");
    write_script(t.path() / "sdk" / "platform-tools" / "adb", "exit 0\n");
    // The working folder belongs to the whole process, so it is put back before the result is
    // checked and before the temporary folder is removed.
    const fs::path before = fs::current_path();
    fs::current_path(t.path());
    AdbEnvironment env;
    env.home = "";
    env.android_home = "sdk";
    auto found = locate_adb_in(AdbOs::Linux, env);
    fs::current_path(before);
    EXPECT_EQ(found, std::nullopt);
}

TEST(AdbBundled, ComparesWholeComponents) {
    // The folder has to match component by component: /opt/vexlo is a text prefix of
    // /opt/vexlo-old/adb but not a parent of it.
    EXPECT_TRUE(adb_is_bundled("/opt/vexlo/adb", fs::path("/opt/vexlo")));
    // A trailing slash adds an empty last component to a std::filesystem path, which must not
    // spoil the match.
    EXPECT_TRUE(adb_is_bundled("/opt/vexlo/tools/adb", fs::path("/opt/vexlo/")));
    EXPECT_FALSE(adb_is_bundled("/opt/vexlo-old/adb", fs::path("/opt/vexlo")));
    EXPECT_FALSE(adb_is_bundled("/usr/bin/adb", fs::path("/opt/vexlo")));
    // When the executable's folder is unknown, no adb counts as bundled.
    EXPECT_FALSE(adb_is_bundled("/opt/vexlo/adb", std::nullopt));
}

// ---- locating on disk ----

TEST(AdbLocate, ExecutableFolderWinsOverPathAndFoldersDoNotCount) {
    TempDir t;
    fs::create_directories(t.path() / "exe" / "adb");  // a folder named adb is no program
    write_script(t.path() / "pathdir" / "adb", "exit 0\n");
    write_script(t.path() / "home" / "platform-tools" / "adb", "exit 0\n");
    AdbEnvironment env;
    env.exe_dir = (t.path() / "exe").string();
    env.path = (t.path() / "pathdir").string();
    env.home = (t.path() / "home").string();
    // The search passes over the folder named adb in the first candidate and goes on to PATH
    // instead of stopping there.
    EXPECT_EQ(locate_adb_in(AdbOs::Linux, env), t.path() / "pathdir" / "adb");

    write_script(t.path() / "exe2" / "adb", "exit 0\n");
    env.exe_dir = (t.path() / "exe2").string();
    EXPECT_EQ(locate_adb_in(AdbOs::Linux, env), t.path() / "exe2" / "adb");

    // With the first two sources gone, the one under HOME is found. With HOME gone too, the result
    // is nullopt, not an error.
    env.exe_dir.reset();
    env.path.reset();
    EXPECT_EQ(locate_adb_in(AdbOs::Linux, env), t.path() / "home" / "platform-tools" / "adb");
    env.home.reset();
    EXPECT_EQ(locate_adb_in(AdbOs::Linux, env), std::nullopt);
}

// ---- parsing ----

TEST(AdbParse, DeviceListOfAdb) {
    // Mixes what adb really prints: daemon notices, the heading, CRLF and LF endings, a tab
    // instead of spaces, a serial with no state and a line of blanks.
    std::string out =
        "* daemon not running; starting now at tcp:5037\r\n"
        "* daemon started successfully\r\n"
        "List of devices attached\r\n"
        "R58M123    device usb:1-1 product:a51 model:Galaxy_A51 device:a51 transport_id:3\r\n"
        "emulator-5554\toffline\r\n"
        "0123456789 no permissions (user in plugdev group); see [http://developer.android.com/tools/device.html] "
        "model:Pixel_7\n"
        "lonely\n"
        "   \n"
        "abc unauthorized model:\n";
    auto d = parse_adb_devices(out);
    // Four of the nine lines are devices. The notices, the heading, the lone serial and the blank
    // line are dropped without failing the parse.
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].serial, "R58M123");
    EXPECT_EQ(d[0].state, "device");
    // adb writes spaces in a model as underscores, and the parser turns them back.
    EXPECT_EQ(d[0].model, std::optional<std::string>("Galaxy A51"));
    EXPECT_EQ(d[1].serial, "emulator-5554");
    EXPECT_EQ(d[1].state, "offline");
    EXPECT_EQ(d[1].model, std::nullopt);
    EXPECT_EQ(d[2].serial, "0123456789");
    // This state is two words in adb's output and is folded into one. The explanation after it,
    // with a web address full of colons, must not hide the model at the end of the line.
    EXPECT_EQ(d[2].state, "no-permissions");
    EXPECT_EQ(d[2].model, std::optional<std::string>("Pixel 7"));
    EXPECT_EQ(d[3].serial, "abc");
    // A model: mark with nothing after it gives an empty model, unlike a line without the mark,
    // which gives none.
    EXPECT_EQ(d[3].model, std::optional<std::string>(""));
}

TEST(AdbParse, NoPermissionsWithoutModel) {
    auto d = parse_adb_device_line("0123456789 no permissions (user in plugdev group)");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, "no-permissions");
    EXPECT_EQ(d->model, std::nullopt);
    // A serial without a state is no device.
    EXPECT_FALSE(parse_adb_device_line("onlyserial"));
}

// A known mark anywhere in the output selects its fixed message. Without one, the last line that
// is not blank is used, trimmed, and if there is no such line a general message stands in.
TEST(AdbParse, InstallErrorMessages) {
    struct Case {
        std::string output;
        std::string want;
    };
    std::vector<Case> cases = {
        {"Performing Streamed Install\nadb: failed to install x.apk: Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n",
         "O aparelho já tem uma versão mais nova deste app."},
        {"Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: ...]",
         "O aparelho já tem este app com outra assinatura. Desinstale o app do aparelho e tente de novo."},
        {"Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]", "Não há espaço livre suficiente no aparelho."},
        {"Failure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]",
         "O aparelho recusou a instalação. Confirme na tela dele; em aparelhos Xiaomi, ative também \"Instalar via "
         "USB\" nas opções do desenvolvedor."},
        {"Failure [INSTALL_FAILED_OLDER_SDK]",
         "A versão do Android deste aparelho é antiga demais. Os apps Vexlo precisam do Android 8.0 ou superior."},
        {"error: device unauthorized.",
         "O aparelho ainda não autorizou este computador. Desbloqueie a tela e toque em Permitir na pergunta de "
         "depuração USB."},
        {"\nadb: device 'XYZ' not found\n", "O aparelho foi desconectado. Confira o cabo e tente de novo."},
        // the first mark in table order decides, not the first in the text
        {"not found INSTALL_FAILED_OLDER_SDK",
         "A versão do Android deste aparelho é antiga demais. Os apps Vexlo precisam do Android 8.0 ou superior."},
        {"Success\n", "Success"},
        {"first\n  last line  \r\n \n\t\n", "last line"},
        {" \n\r\n", "o ADB não conseguiu instalar o app"},
        {"", "o ADB não conseguiu instalar o app"},
    };
    for (const auto& c : cases) EXPECT_EQ(adb_install_error_message(c.output), c.want) << c.output;
}

// ---- running a scripted adb ----

// Points PATH, HOME and LOCALAPPDATA at temporary folders so only the scripted
// adb can be found, and puts the environment back afterwards.
class AdbRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Each of these can add candidate folders, so a real adb on the machine could be found if
        // one were left set.
        for (const char* name : {"PATH", "HOME", "USERPROFILE", "ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
            const char* v = std::getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv. A
            // variable that was unset is remembered as nullopt, not as an empty text.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        // This folder becomes the whole PATH. The system's commands are not on it, so a scripted
        // adb has to set its own PATH or name its commands by full path.
        bin_ = tmp_.path() / "bin";
        fs::create_directories(bin_);
        fs::create_directories(tmp_.path() / "home");
        ::setenv("PATH", bin_.c_str(), 1);
        ::setenv("HOME", (tmp_.path() / "home").c_str(), 1);
    }
    void TearDown() override {
        // Unset variables are unset again instead of being set empty, since the code under test
        // treats an empty HOME differently from a missing one.
        for (auto& [name, v] : saved_) {
            if (v) ::setenv(name.c_str(), v->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    // A scripted adb: logs each call's arguments, prints devices.txt for
    // "devices", install.txt (with exit code install.code) for an install, and
    // keeps the installed file and its folder's mode.
    void install_fake_adb(const std::string& start_server = ":") {
        // fmt fills the single pair of braces with start_server, and the default ":" does nothing.
        // An install arrives as -s, serial, install, -r, path, which makes the APK $5. Each
        // argument is logged with a bar after it, so one that contains spaces still shows as one
        // argument. The files lie beside the script, found through $0. A missing install.code
        // means exit code 0.
        write_script(bin_ / "adb", fmt::format(R"sh(PATH=/usr/bin:/bin
d=$(dirname "$0")
printf '%s|' "$@" >> "$d/calls.log"; echo >> "$d/calls.log"
case "$1" in
  start-server) {} ;;
  devices) cat "$d/devices.txt" 2>/dev/null ;;
  kill-server) : ;;
  -s) cp "$5" "$d/installed.apk"; stat -c %a "$(dirname "$5")" > "$d/installed.mode"
      cat "$d/install.txt" 2>/dev/null; exit $(cat "$d/install.code" 2>/dev/null || echo 0) ;;
esac
exit 0
)sh",
                                               start_server));
    }
    // No log reads as an empty text, which the tests below take as proof that adb was never run.
    std::string calls() { return fs::exists(bin_ / "calls.log") ? read_file(bin_ / "calls.log") : ""; }
    // The APK path the last install handed adb, from the calls' log.
    fs::path installed_path() {
        // The path runs from the last install mark to the next bar: "-s|R58|install|-r|/x/a.apk|"
        // gives /x/a.apk. The result is an empty path when no install was logged.
        const std::string log = calls();
        const std::string mark = "|install|-r|";
        const size_t at = log.rfind(mark);
        if (at == std::string::npos) return {};
        const size_t from = at + mark.size();
        return log.substr(from, log.find('|', from) - from);
    }

    TempDataDir data_;
    TempDir tmp_;
    fs::path bin_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AdbRun, NoAdbAnywhere) {
    // A missing adb is an ordinary state for the device list, reported as a null path, but an
    // error for installing and restarting.
    auto st = adb_devices();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->adbPath, std::nullopt);
    EXPECT_FALSE(st->bundled);
    EXPECT_TRUE(st->devices.empty());
    // The file exists and its digest matches, so the missing adb is the only reason left to fail.
    write_file(tmp_.path() / "x.apk", "apk");
    auto inst = adb_install_apk("R58", tmp_.path() / "x.apk", sha256_hex("apk"));
    ASSERT_FALSE(inst);
    EXPECT_EQ(inst.error().kind(), Error::Kind::Failed);
    EXPECT_EQ(inst.error().text(), "ADB não encontrado nesta máquina");
    auto rs = adb_restart();
    ASSERT_FALSE(rs);
    EXPECT_EQ(rs.error().kind(), Error::Kind::Failed);
    EXPECT_EQ(rs.error().text(), "ADB não encontrado nesta máquina");
}

TEST_F(AdbRun, DevicesStartsTheServerThenListsDevices) {
    install_fake_adb();
    write_file(bin_ / "devices.txt",
               "List of devices attached\nR58M123 device usb:1-1 product:a51 model:Galaxy_A51 device:a51 "
               "transport_id:3\nemulator-5554 offline\n");
    auto st = adb_devices();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->adbPath, std::optional<std::string>((bin_ / "adb").string()));
    // It was found through PATH, not in the executable's folder.
    EXPECT_FALSE(st->bundled);
    ASSERT_EQ(st->devices.size(), 2u);
    EXPECT_EQ(st->devices[0].model, std::optional<std::string>("Galaxy A51"));
    EXPECT_EQ(st->devices[1].serial, "emulator-5554");
    // The log fixes the order as well as the arguments: the server is started first, then the list
    // is asked for in its long form, which carries the models.
    EXPECT_EQ(calls(), "start-server|\ndevices|-l|\n");
}

// Debian's adb, when installed: its server starts and an empty device list reads.
TEST_F(AdbRun, RealAdbWithNoDeviceListsNone) {
    if (!fs::is_regular_file("/usr/bin/adb")) GTEST_SKIP() << "Debian's adb is not installed";
    // The link puts the real adb on the fixture's PATH, the one place the search can find it.
    fs::create_symlink("/usr/bin/adb", bin_ / "adb");
    // A port of this test's own, away from the ports adb scans for emulators (5554 to 5585).
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(15100 + std::random_device{}() % 800).c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    auto st = adb_devices();
    // Taken before the server is stopped, so that the stop does not count towards the time.
    const auto took = std::chrono::steady_clock::now() - started;
    (void)run_process((bin_ / "adb").string(), {"kill-server"}, {}, 15000);
    ::unsetenv("ANDROID_ADB_SERVER_PORT");
    // The checks come after the server is stopped and the port variable cleared, because a failed
    // ASSERT leaves the test at once and would skip that cleanup.
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->adbPath, std::optional<std::string>((bin_ / "adb").string()));
    for (const auto& d : st->devices) ADD_FAILURE() << "device " << d.serial << " " << d.state;
    // The server adb leaves running must not hold the launcher up until the time limit.
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(AdbRun, HangingStartServerIsCutAtItsTimeLimit) {
    // With exec the sleep takes the place of the shell, so ending the started process ends the
    // sleep too.
    install_fake_adb("exec sleep 20");
    write_file(bin_ / "devices.txt", "List of devices attached\nR1 device\n");
    AdbTimeouts t;
    // 200 ms against a sleep of 20 seconds: the start is certain to be cut off. That is not fatal,
    // and the device list is still read.
    t.start_server_ms = 200;
    auto st = adb_devices(t);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(st->devices.size(), 1u);
    EXPECT_EQ(st->devices[0].serial, "R1");
}

TEST_F(AdbRun, DevicesOverrunningItsLimitFailsWithTheRunnerText) {
    // This script does not set PATH, so sleep is named in full. Only devices hangs; start-server
    // falls through to exit 0, so the list limit is the one that is hit.
    write_script(bin_ / "adb", "case \"$1\" in devices) exec /bin/sleep 20 ;; esac\nexit 0\n");
    AdbTimeouts t;
    t.devices_ms = 200;
    auto st = adb_devices(t);
    ASSERT_FALSE(st);
    // adb's own failure reaches the page as its text, kind failed.
    EXPECT_EQ(st.error().kind(), Error::Kind::Failed);
    // The text names the program and the limit that was passed in, here 200 ms.
    EXPECT_EQ(st.error().text(),
              fmt::format("passo {} falhou: excedeu 200 ms e foi encerrado", (bin_ / "adb").string()));
}

TEST_F(AdbRun, InstallAnswers) {
    install_fake_adb();
    // Spaces in both the folder and the file name show that the path reaches adb as a single
    // argument.
    fs::path apk = tmp_.path() / "my apps" / "vexlo orders.apk";
    write_file(apk, "apk");
    struct Case {
        std::string out;
        int code;
        std::optional<std::string> error;  // none: success
    };
    // Success needs both the word in the output and exit code 0. The second row has the word but
    // exits with 1, so its last line becomes the error text; the third exits with 0 but never says
    // Success, and fails as well.
    std::vector<Case> cases = {
        {"Performing Streamed Install\nSuccess\n", 0, std::nullopt},
        {"Success\n", 1, "Success"},
        {"Performing Streamed Install\n", 0, "Performing Streamed Install"},
        {"adb: failed to install: Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n", 1,
         "O aparelho já tem uma versão mais nova deste app."},
        {"adb: device 'GONE' not found\n", 1, "O aparelho foi desconectado. Confira o cabo e tente de novo."},
    };
    for (const auto& c : cases) {
        write_file(bin_ / "install.txt", c.out);
        write_file(bin_ / "install.code", std::to_string(c.code));
        // The script appends to its log, so the previous row's calls have to go first. On the
        // first row there is nothing to remove, which is no error.
        fs::remove(bin_ / "calls.log");
        auto r = adb_install_apk("R58 M", apk, sha256_hex("apk"));
        if (c.error) {
            ASSERT_FALSE(r) << c.out;
            EXPECT_EQ(r.error().text(), *c.error);
        } else {
            EXPECT_TRUE(r) << r.error().text();
        }
        // adb gets a private copy of the proven bytes, under the same name.
        const fs::path handed = installed_path();
        // The path is taken from the log itself, so this line checks everything around it: one
        // server start, then one install with the serial kept whole.
        EXPECT_EQ(calls(), fmt::format("start-server|\n-s|R58 M|install|-r|{}|\n", handed.string()));
        EXPECT_EQ(handed.filename(), apk.filename());
        // The same name in a different folder shows that adb was not given the user's own file.
        EXPECT_NE(handed.parent_path(), apk.parent_path());
        EXPECT_EQ(read_file(bin_ / "installed.apk"), "apk");
        EXPECT_FALSE(fs::exists(handed.parent_path())) << "the copy goes when the install ends";
    }
}

TEST_F(AdbRun, MissingApkFailsBeforeAdbRuns) {
    install_fake_adb();
    fs::path apk = tmp_.path() / "gone.apk";
    auto r = adb_install_apk("R58", apk, sha256_hex("apk"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("o arquivo {} não existe mais", apk.string()));
    // Not even the server is started for an APK that is gone.
    EXPECT_EQ(calls(), "");
}

// Only a plain file is handed to adb: a link put at the APK's name (by anyone
// who can write to the folder) or a folder is refused before adb runs.
TEST_F(AdbRun, OnlyAPlainFileIsInstalled) {
    install_fake_adb();
    write_file(tmp_.path() / "private.txt", "segredo");
    fs::create_directories(tmp_.path() / "pasta.apk");
    fs::create_symlink(tmp_.path() / "private.txt", tmp_.path() / "link.apk");
    // The target does not exist, yet the expected text says the file is not a plain one, not that
    // it is gone. The link itself is judged, not what it points to.
    fs::create_symlink(tmp_.path() / "nada", tmp_.path() / "dangling.apk");
    struct Case {
        std::string name;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"link.apk", "o arquivo {} não é um arquivo comum"},
             {"pasta.apk", "o arquivo {} não é um arquivo comum"},
             {"dangling.apk", "o arquivo {} não é um arquivo comum"},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path apk = tmp_.path() / c.name;
        // The digest is that of the linked file's content, so a link that was followed would pass
        // the digest check. The refusal can only come from the kind of file.
        auto r = adb_install_apk("R58", apk, sha256_hex("segredo"));
        ASSERT_FALSE(r);
        // The message is chosen at run time, so fmt cannot check it while compiling and needs
        // fmt::runtime.
        EXPECT_EQ(r.error().text(), fmt::format(fmt::runtime(c.want), apk.string()));
        EXPECT_EQ(calls(), "");
    }
}

// The APK lies in a folder the user picked, which others may write to: what
// adb installs is a private copy of bytes that match the digest the download
// was proven to have, read from a plain file of this user.
TEST_F(AdbRun, WhatIsInstalledIsWhatWasProven) {
    install_fake_adb();
    write_file(bin_ / "install.txt", "Success\n");
    const std::string proven = "APK provado";
    const fs::path apk = tmp_.path() / "shared" / "vexlo-orders-1.0.apk";
    struct Case {
        const char* name;
        // Runs after the proven file is written and before the install, standing for what may
        // happen to it in between.
        std::function<void()> meddle;
        // Holds nothing when no download has proven the file, which is refused even though the
        // bytes are untouched.
        std::optional<std::string> digest;
        std::string want;  // empty: installed
        bool needs_root = false;
    };
    // Hex digests mean the same in either case, so one in capitals must be accepted too.
    std::string upper = sha256_hex(proven);
    // The cast to unsigned char matters because toupper is undefined for negative values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::vector<Case> cases{
        {"the file as it was proven", [] {}, sha256_hex(proven), ""},
        {"the digest written in capitals", [] {}, upper, ""},
        {"other bytes put in its place", [&] { write_file(apk, "APK de outra conta"); }, sha256_hex(proven),
         "o arquivo {} mudou depois de baixado e verificado: baixe o APK de novo"},
        {"a file that no download proved", [] {}, std::nullopt,
         "o arquivo {} não foi baixado e verificado pelo launcher: baixe o APK de novo"},
        {"the same bytes in a file of another user", [&] { ASSERT_EQ(::chown(apk.c_str(), 65534, 65534), 0); },
         sha256_hex(proven), "o arquivo {} pertence a outro usuário", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips this row alone. GTEST_SKIP would leave the whole test, and with it any rows that
        // follow.
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root can give a file to another user\n";
            continue;
        }
        // Each row starts from nothing: a file replaced or given away by an earlier row, its log
        // or its installed copy would otherwise be judged here.
        fs::remove_all(apk.parent_path());
        fs::remove(bin_ / "calls.log");
        fs::remove(bin_ / "installed.apk");
        write_file(apk, proven);
        c.meddle();
        auto r = adb_install_apk("R58", apk, c.digest);
        // A refused row has to fail with its own text and before adb starts. An empty text marks a
        // row that must install.
        if (!c.want.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), fmt::format(fmt::runtime(c.want), apk.string()));
            EXPECT_EQ(calls(), "") << "adb is not run";
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(read_file(bin_ / "installed.apk"), proven);
        // stat prints the mode in octal with a line end: 700 is read, write and enter for the
        // owner and nothing for others. The script records it during the install, because the
        // folder is gone afterwards.
        EXPECT_EQ(read_file(bin_ / "installed.mode"), "700\n") << "the copy lies where only its owner may enter";
        EXPECT_FALSE(fs::exists(installed_path().parent_path()));
    }
}

TEST_F(AdbRun, RestartKillsThenStartsTheServer) {
    install_fake_adb();
    EXPECT_TRUE(adb_restart());
    // The order is the point: starting first would find the old server still running, and the kill
    // would then leave none.
    EXPECT_EQ(calls(), "kill-server|\nstart-server|\n");
}

}  // namespace
}  // namespace vexlo
