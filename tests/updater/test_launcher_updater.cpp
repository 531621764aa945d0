// The launcher's update of itself against a real loopback server, real signed
// tar.gz archives and a real program file in a temporary folder: what is
// installed, and that every refusal leaves the program whole and no
// temporary file behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <random>
#include <set>

#include "commands/command_fixture.hpp"
#include "core/process_runner.hpp"
#include "core/sha256.hpp"
#include "install/download.hpp"
#include "install/install_activity.hpp"
#include "install/launcher_settings.hpp"
#include "platform/proc.hpp"
#include "supervise/maintenance.hpp"
#include "support/archive_maker.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "updater/launcher_updater.hpp"
#include "updater/updater_operations.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

using updater::AvailableUpdate;
using updater::UpdaterSettings;
using namespace std::chrono_literals;

constexpr std::string_view kRoute = "/public/launcher/update/linux-x86_64/1.5.3";
// Differs from kNewProgram in its bytes, so reading the target back tells which of the two
// programs is in place.
constexpr std::string_view kOldProgram = "#!/bin/sh\necho 'vexlo-launcher 1.5.3'\n";

// A launcher build: it answers --version as the real one does, and anything
// else with its version and arguments.
std::string program_of(std::string_view version) {
    // The whole argument list is compared, so --version counts only when it stands alone. For
    // 2.0.0 the script answers --version with "vexlo-launcher 2.0.0", and the arguments "a b" with
    // "vexlo-launcher 2.0.0 a b".
    return fmt::format(
        "#!/bin/sh\nif [ \"$*\" = --version ]; then echo 'vexlo-launcher {0}'; exit 0; fi\necho \"vexlo-launcher {0} $*\"\n",
        version);
}
// Has to say the same version that publish announces by default, because the install compares the
// program's own answer with the version offered.
const std::string kNewProgram = program_of("2.0.0");
// The bound on the archive in these tests (the real one is 512 MB).
constexpr uint64_t kArchiveBound = 32 * 1024;

// Bytes that do not compress, so an archive holding them is as large.
std::string noise(size_t n) {
    // The fixed seed gives the same bytes on every run, so the size of the archive does not change
    // between runs. Each character keeps the low 8 bits of a random number.
    std::mt19937 random(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
}

// An IPv4 address of this machine that is not loopback, if it has one: a peer
// reachable over plain http that the rule does not count as this machine.
std::optional<std::string> other_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before its family
        // is read. The loop stops at the first IPv4 address found; its text is copied into found,
        // which therefore outlives the freed list.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {0};
        if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text))
            found = text;
    }
    ::freeifaddrs(list);
    return found;
}

HttpRoute json_answer(std::string body) {
    HttpRoute r;
    r.body = std::move(body);
    r.content_type = "application/json";
    return r;
}

HttpRoute empty_answer(int status) {
    HttpRoute r;
    r.status = status;
    return r;
}

// Looks at one level and includes hidden names, so a forgotten ".vexlo-launcher.download-..." file
// shows up in a comparison. As a set it does not depend on the order of the directory; a missing
// folder throws.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A published update: the archive's bytes served at /files/<name>, and the
// description at the update route.
struct Release {
    std::string archive;
    // Base64 of the complete four-line signature file, whose signature lines are base64
    // themselves, so a reader has to decode twice.
    std::string signature_b64;
};

// Gives each test an old program in a folder of its own, a loopback server and a fresh update key,
// with the environment pointing the updater at all three. A test publishes a release, calls
// run_update and then looks at the target and at the names beside it. Archives are packed in a
// separate work folder, so they do not count as files the updater left behind.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override { place_program(folder.path()); }

    // Besides writing the old program it moves target to dir, but not the environment variable
    // that names the program to the updater; a test that uses another folder has to set that as
    // well. Loops call it again to start from the old program after a case that installed.
    void place_program(const fs::path& dir) {
        target = dir / "vexlo-launcher";
        write_file(target, std::string(kOldProgram));
        fs::permissions(target, fs::perms(0755));
    }

    // A tar.gz holding entries, signed by signer (the update key unless told).
    Release make_release(const std::vector<TarEntry>& entries, const MinisignSigner* by = nullptr, int gzip_level = 6) {
        // The counter gives each archive a file name of its own, so a test can make several
        // releases without one overwriting another.
        const fs::path file = work.path() / fmt::format("update-{}.tar.gz", releases++);
        make_tar_gz(file, entries, gzip_level);
        Release r;
        r.archive = read_file(file);
        // Signs the packed bytes exactly as they will be served, so this comes after the packing.
        // Another signer gives a well-formed signature that the published key does not match.
        r.signature_b64 = base64_encode((by ? *by : key).sign(r.archive));
        return r;
    }
    Release good_release() { return make_release({{.name = "vexlo-launcher", .data = std::string(kNewProgram)}}); }

    // The version is only what the description announces; the archive is not adapted to it, which
    // lets a case offer one number and pack another. Cases that spoil the download call this first
    // and then set the archive's route again, because the later route is the one that must answer.
    void publish(const Release& r, const std::string& version = "2.0.0") {
        server.serve_bytes("/files/update.tar.gz", r.archive);
        server.route(std::string(kRoute), json_answer(Json{{"version", version},
                                                           {"notes", "Correções"},
                                                           {"pub_date", "2026-12-01T10:00:00Z"},
                                                           {"url", server.url("/files/update.tar.gz")},
                                                           {"signature", r.signature_b64}}
                                                          .dump()));
    }

    // Reads the environment anew at each call, so a ScopedEnv made inside a test takes effect as
    // long as it comes before this.
    UpdaterSettings settings() {
        auto s = updater::updater_settings();
        EXPECT_TRUE(s.has_value());
        // value_or keeps a failed read from being dereferenced, as EXPECT_TRUE reports the failure
        // but does not stop the function.
        UpdaterSettings got = s.value_or(UpdaterSettings{});
        // Both limits are lowered for the tests: archives of some 64 KB are then too large, and a
        // program that does not answer is given up after 2 seconds. The archive bound comes from
        // the field, so a test can raise it before calling.
        got.max_archive_bytes = archive_bound;
        got.version_time_limit = std::chrono::milliseconds(2000);
        return got;
    }

    // Check, download and install, as the page runs them; the first failure's
    // text, "none" when there was no update, "" when it installed.
    std::string run_update() {
        auto s = settings();
        auto found = updater::check_for_update(s);
        if (!found) return found.error().text();
        if (!*found) return "none";
        // When the download fails there is no file to discard, so a temporary file found
        // afterwards was left by the download itself.
        auto file = updater::download_update(s, **found);
        if (!file) return file.error().text();
        auto installed = updater::install_update(s, **found, *file);
        // The caller owns the downloaded file and discards it whether the install worked or not.
        // What is then still beside the program comes from the install, and names_in reveals it.
        updater::discard_update_file(*file);
        return installed ? "" : installed.error().text();
    }

    // Compares content and names: the first shows that the program was not replaced or cut, the
    // second that no temporary file, hidden ones included, is left. It assumes that the program
    // was alone in its folder at the start.
    void expect_untouched() {
        EXPECT_EQ(read_file(target), kOldProgram);
        EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"vexlo-launcher"});
    }

    TempDir work{"vexlo-update-work"};
    TempDir folder{"vexlo-update-target"};
    fs::path target;
    HttpServer server;
    MinisignSigner key;
    int releases = 0;
    uint64_t archive_bound = kArchiveBound;
    // The three variables are declared after the server, the key and the folder because their
    // initialisers use them. Destruction runs the other way round, so the old environment is back
    // before the server stops and the folders go.
    ScopedEnv base{"VEXLO_CLOUD_BASE_URL", server.url("")};
    // Holds the whole public key file in base64, comment line included, not the bare key line that
    // public_key returns.
    ScopedEnv pub{"VEXLO_UPDATE_PUBLIC_KEY", base64_encode(key.public_key_file())};
    // Spells out the path instead of using target, which is still empty here: SetUp fills it after
    // the members have been built.
    ScopedEnv exe{"VEXLO_UPDATE_TARGET_EXE", (folder.path() / "vexlo-launcher").string()};
};

TEST(UpdaterSettingsTest, EndpointHasItsPlaceholdersReplaced) {
    struct Case {
        std::string base;
        std::string want;
    };
    // The second base ends in a slash, which must not lead to a double slash before "public".
    for (const auto& c : std::vector<Case>{
             {"https://api.vexlo.com.br", "https://api.vexlo.com.br/public/launcher/update/linux-x86_64/1.5.3"},
             {"http://127.0.0.1:9/", "http://127.0.0.1:9/public/launcher/update/linux-x86_64/1.5.3"},
         })
        EXPECT_EQ(updater::update_check_url(c.base, updater::kUpdateTarget, "1.5.3"), c.want) << c.base;
}

TEST(UpdaterSettingsTest, PlainHttpEndpointOnlyForThisMachine) {
    ScopedEnv base("VEXLO_CLOUD_BASE_URL", "http://api.example.invalid");
    // The settings themselves load with such an address; the refusal comes from the check. Its
    // text names the rule and the complete address, so a failed name lookup could not pass for it.
    auto s = updater::updater_settings();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto found = updater::check_for_update(*s);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text(), "endereço de atualização recusado (só https): "
                                    "http://api.example.invalid/public/launcher/update/linux-x86_64/1.5.3");
}

TEST(UpdaterSettingsTest, BuiltInsApplyWithoutTheEnvironment) {
    // With none the variables are removed for the length of the test, not set to empty, so the
    // built-in values have to apply.
    ScopedEnv base("VEXLO_CLOUD_BASE_URL", std::nullopt);
    ScopedEnv pub("VEXLO_UPDATE_PUBLIC_KEY", std::nullopt);
    ScopedEnv exe("VEXLO_UPDATE_TARGET_EXE", std::nullopt);
    auto s = updater::updater_settings();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->check_url, "https://api.vexlo.com.br/public/launcher/update/linux-x86_64/1.5.3");
    // The length pins the constant itself, which the comparison below cannot do, as both of its
    // sides would change together.
    EXPECT_EQ(s->public_key.size(), 152u);
    EXPECT_EQ(s->public_key, updater::kDefaultUpdatePublicKey);
    // Without an override the update aims at the running program. equivalent compares the files,
    // not the path texts, which differ here because /proc/self/exe is a link.
    EXPECT_TRUE(fs::equivalent(s->target_exe, "/proc/self/exe"));
}

// Which descriptions offer an update, which offer none and which fail.
TEST(UpdateDescriptionTest, ReadsVersionsAndTargets) {
    struct Case {
        std::string name;
        std::string json;
        std::string want;  // the version offered, "none", or the start of the error
    };
    // Shared by the platform cases, so these differ only in the version and in the platform name
    // the entry stands under.
    const std::string entry = R"({"url":"https://x/u.tar.gz","signature":"c2ln"})";
    for (const auto& c : std::vector<Case>{
             {"top-level url", R"({"version":"2.0.0","url":"https://x/u.tar.gz","signature":"c2ln"})", "2.0.0"},
             {"platform entry", R"({"version":"1.6.0","platforms":{"linux-x86_64":)" + entry + "}}", "1.6.0"},
             {"v prefix", R"({"version":"v1.5.4","platforms":{"linux-x86_64":)" + entry + "}}", "v1.5.4"},
             {"same version", R"({"version":"1.5.3","url":"u","signature":"s"})", "none"},
             {"older version", R"({"version":"1.4.9","url":"u","signature":"s"})", "none"},
             {"prerelease of the same", R"({"version":"1.5.3-rc.1","url":"u","signature":"s"})", "none"},
             {"missing platform entry", R"({"version":"2.0.0","platforms":{"windows-x86_64":)" + entry + "}}",
              "a atualização não traz o launcher para linux-x86_64"},
             {"no url nor platforms", R"({"version":"2.0.0"})", "descrição da atualização ilegível"},
             {"url without signature", R"({"version":"2.0.0","url":"u"})", "descrição da atualização ilegível"},
             {"unparsable version", R"({"version":"2.0","url":"u","signature":"s"})", "versão inválida"},
             {"not JSON", "<html>", "descrição da atualização ilegível"},
         }) {
        auto got = updater::read_update_description(c.json, "linux-x86_64", "1.5.3");
        // Folds the three outcomes into one text: the error, the offered version, or "none" when
        // the description was readable but offers nothing. The "v" of v1.5.4 stays in the offered
        // version although it is left aside when comparing. 1.5.3-rc.1 gives "none" because a
        // prerelease ranks below its release.
        std::string text = !got ? got.error().text() : (*got ? (*got)->version : "none");
        // Compares the start, so an error may go on with details of the parser that the test does
        // not fix.
        EXPECT_TRUE(text.starts_with(c.want)) << c.name << ": " << text;
    }
}

TEST_F(UpdaterTest, GoodUpdateReplacesTheProgram) {
    publish(good_release());
    // An empty answer means that check, download and install all succeeded.
    EXPECT_EQ(run_update(), "");
    EXPECT_EQ(read_file(target), kNewProgram);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
    // The program stands alone again, so neither the downloaded archive nor the unpacking folder
    // outlived a good install.
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"vexlo-launcher"});
}

TEST_F(UpdaterTest, PlatformEntryIsUsed) {
    const Release r = good_release();
    server.serve_bytes("/files/update.tar.gz", r.archive);
    // The description built from this has no url at its top level, so the update has to be taken
    // from the platforms map.
    Json entry = {{"url", server.url("/files/update.tar.gz")}, {"signature", r.signature_b64}};
    server.route(
        std::string(kRoute),
        json_answer(
            Json{{"version", "2.0.0"}, {"platforms", {{"windows-x86_64", entry}, {"linux-x86_64", entry}}}}.dump()));
    EXPECT_EQ(run_update(), "");
    EXPECT_EQ(read_file(target), kNewProgram);
}

// Every way an update can be refused or cut leaves the program as it was and
// nothing beside it.
TEST_F(UpdaterTest, RefusedUpdatesInstallNothing) {
    // Has a key pair and key id of its own, so its signatures are well formed but do not belong to
    // the key in the environment.
    MinisignSigner stranger;
    struct Case {
        std::string name;
        // Runs right before its case, not while the table is built, because the cases share one
        // server. Each one sets the description route again and so replaces what the case before
        // left there.
        std::function<void()> publish;
        std::string want;  // the start of the failure, or "none"
    };
    const std::vector<Case> cases{
        {"bad signature",
         [&] {
             Release r = good_release();
             // The right key signs other bytes, so the key id fits and it is the signature check
             // over the archive that has to fail.
             r.signature_b64 = base64_encode(key.sign("outros bytes"));
             publish(r);
         },
         "a atualização não foi instalada: assinatura inválida"},
        {"wrong key",
         [&] { publish(make_release({{.name = "vexlo-launcher", .data = std::string(kNewProgram)}}, &stranger)); },
         "a atualização não foi instalada: assinatura inválida"},
        {"signature not base64",
         [&] {
             Release r = good_release();
             // Puts the signature file's plain text where its base64 form belongs; the signature
             // itself is good, so the decoding is what refuses it.
             r.signature_b64 = key.sign(r.archive);
             publish(r);
         },
         "assinatura da atualização ilegível"},
        {"missing platform entry",
         [&] {
             server.route(std::string(kRoute),
                          json_answer(
                              R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"));
         },
         "a atualização não traz o launcher para linux-x86_64"},
        {"404", [&] { server.serve_status(std::string(kRoute), 404); },
         "a procura por atualização respondeu 404 Not Found"},
        {"500", [&] { server.serve_status(std::string(kRoute), 500); },
         "a procura por atualização respondeu 500 Internal Server Error"},
        {"204", [&] { server.route(std::string(kRoute), empty_answer(204)); }, "none"},
        {"download over plain http elsewhere",
         [&] {
             // The description is served by the loopback server and accepted; the refusal concerns
             // the second address, the one of the archive.
             server.route(std::string(kRoute), json_answer(Json{{"version", "2.0.0"},
                                                                {"url", "http://downloads.example.invalid/u.tar.gz"},
                                                                {"signature", good_release().signature_b64}}
                                                               .dump()));
         },
         "endereço de atualização recusado (só https): http://downloads.example.invalid/u.tar.gz"},
        {"plain http to a name that starts like loopback",
         [&] {
             // A check for the prefix "127." would let this host name through, so the rule has to
             // recognise a real loopback address.
             server.route(std::string(kRoute), json_answer(Json{{"version", "2.0.0"},
                                                                {"url", "http://127.evil.example/u.tar.gz"},
                                                                {"signature", good_release().signature_b64}}
                                                               .dump()));
         },
         "endereço de atualização recusado (só https): http://127.evil.example/u.tar.gz"},
        {"plain http with loopback as user information",
         [&] {
             // What stands before the @ is user information, and the host is the name after it. A
             // check on the start of the address would take this for loopback.
             server.route(std::string(kRoute), json_answer(Json{{"version", "2.0.0"},
                                                                {"url", "http://127.0.0.1@evil.example/u.tar.gz"},
                                                                {"signature", good_release().signature_b64}}
                                                               .dump()));
         },
         "endereço de atualização recusado (só https): http://127.0.0.1@evil.example/u.tar.gz"},
        {"not newer", [&] { publish(good_release(), "1.5.3"); }, "none"},
        {"archive missing",
         [&] {
             publish(good_release());
             server.serve_status("/files/update.tar.gz", 404);
         },
         "falha ao baixar a atualização: passo extract falhou: download respondeu 404 Not Found"},
        {"cut download",
         [&] {
             publish(good_release());
             HttpRoute cut;
             // Half of a complete archive goes out before the connection closes. The file is
             // therefore plausible at its start and has to be refused for being short.
             cut.body = good_release().archive;
             cut.close_after_bytes = cut.body.size() / 2;
             server.route("/files/update.tar.gz", cut);
         },
         "falha ao baixar a atualização"},
        {"program missing from the archive",
         [&] { publish(make_release({{.name = "outro-programa", .data = std::string(kNewProgram)}})); },
         "falha ao instalar a atualização: o pacote não traz o programa vexlo-launcher"},
        {"program is a link",
         [&] {
             // The archive does hold the program's bytes, under the other name, so following the
             // link would find something to install. The error shows that a link does not count as
             // the program.
             publish(make_release({{.name = "programa", .data = std::string(kNewProgram)},
                                   {.name = "vexlo-launcher", .type = TarEntry::Type::Symlink, .target = "programa"}}));
         },
         "falha ao instalar a atualização: o pacote não traz o programa vexlo-launcher"},
        {"entry outside the folder",
         [&] { publish(make_release({{.name = "../vexlo-launcher", .data = std::string(kNewProgram)}})); },
         "falha ao instalar a atualização"},
        {"not an archive",
         [&] {
             Release r;
             // Signed with the update key, so the signature check passes and the refusal has to
             // come from unpacking.
             r.archive = "isto não é um tar.gz";
             r.signature_b64 = base64_encode(key.sign(r.archive));
             publish(r);
         },
         "falha ao instalar a atualização"},
        // A genuinely signed older build, offered under a newer number.
        {"older build offered as newer",
         [&] { publish(make_release({{.name = "vexlo-launcher", .data = program_of("1.4.0")}}), "9.9.9"); },
         "falha ao instalar a atualização: o pacote traz a versão 1.4.0, não a 9.9.9 oferecida"},
        {"running build offered again",
         [&] { publish(make_release({{.name = "vexlo-launcher", .data = program_of("1.5.3")}}), "2.0.0"); },
         "falha ao instalar a atualização: o pacote traz a versão 1.5.3, não a 2.0.0 oferecida"},
        {"another build than the one offered",
         [&] { publish(make_release({{.name = "vexlo-launcher", .data = program_of("2.0.1")}}), "2.0.0"); },
         "falha ao instalar a atualização: o pacote traz a versão 2.0.1, não a 2.0.0 oferecida"},
        {"program that fails to say its version",
         [&] { publish(make_release({{.name = "vexlo-launcher", .data = "#!/bin/sh\nexit 3\n"}})); },
         "falha ao instalar a atualização: o programa do pacote não disse sua versão: saiu com código 3"},
        {"program that answers something else",
         [&] { publish(make_release({{.name = "vexlo-launcher", .data = "#!/bin/sh\necho 2.0.0\n"}})); },
         "falha ao instalar a atualização: o programa do pacote não disse sua versão: resposta inesperada: 2.0.0"},
        {"program that never answers",
         [&] { publish(make_release({{.name = "vexlo-launcher", .data = "#!/bin/sh\nexec sleep 60\n"}})); },
         "falha ao instalar a atualização: o programa do pacote não disse sua versão"},
        {"archive announced above the bound",
         [&] { publish(make_release({{.name = "vexlo-launcher", .data = noise(2 * kArchiveBound)}})); },
         "falha ao baixar a atualização: passo extract falhou: download maior que o limite de 32768 bytes"},
        {"archive streamed above the bound without a length",
         [&] {
             // 64 KB of random bytes stay above the 32 KB bound even when packed.
             const Release r = make_release({{.name = "vexlo-launcher", .data = noise(2 * kArchiveBound)}});
             publish(r);
             HttpRoute chunked;
             chunked.body = r.archive;
             // A chunked answer announces no length, so the bound can be kept only by counting
             // what arrives. With chunks of 4096 bytes the limit of 32768 is reached after eight,
             // and the ninth goes over it.
             chunked.chunked = true;
             chunked.chunk_size = 4096;
             server.route("/files/update.tar.gz", chunked);
         },
         "falha ao baixar a atualização: passo extract falhou: download maior que o limite de 32768 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.publish();
        const std::string got = run_update();
        // The start is enough because some causes add library or system text. A new case needs a
        // non-empty want, as an empty one would match any answer.
        EXPECT_TRUE(got.starts_with(c.want)) << got;
        // The program is placed once for the whole table. This holds because no case installs, and
        // checking after each one names the first that breaks it.
        expect_untouched();
    }
}

// The unpacked program is proven signed, not proven to behave: asked its
// version, it runs without the launcher's display and session bus, whatever
// it starts ends with it, and it may print a few kilobytes at most.
TEST_F(UpdaterTest, TheVersionProbeRunsApart) {
    // Gives the three desktop variables known values. The first script prints them right behind
    // its version, so a leaked one would turn "2.0.0" into "2.0.0:77" and make the install refuse
    // the answer.
    ScopedEnv display("DISPLAY", ":77");
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-7");
    const fs::path pidfile = work.path() / "grandchild.pid";
    // Wraps shell lines so that they run for --version alone and the script then exits with 0;
    // called in another way it prints "novo".
    auto probed = [&](const std::string& on_version) {
        return fmt::format("#!/bin/sh\nif [ \"$*\" = --version ]; then\n{}\nexit 0\nfi\necho novo\n", on_version);
    };

    // What reaches the desktop is not handed to it.
    publish(make_release(
        {{.name = "vexlo-launcher",
          .data = probed("echo \"vexlo-launcher 2.0.0$DISPLAY$DBUS_SESSION_BUS_ADDRESS$WAYLAND_DISPLAY\"")}}));
    EXPECT_EQ(run_update(), "");

    // A program it leaves behind is ended with it.
    place_program(folder.path());
    // The probe starts a long sleep in the background, notes its process id and still gives the
    // right answer. The update therefore succeeds while a process is left to be ended.
    publish(make_release(
        {{.name = "vexlo-launcher",
          .data = probed(fmt::format("sleep 300 &\necho $! > '{}'\necho 'vexlo-launcher 2.0.0'", pidfile.string()))}}));
    EXPECT_EQ(run_update(), "");
    const auto grandchild = static_cast<uint32_t>(std::stoul(read_file(pidfile)));
    // Polls, because a killed process may take a moment to disappear from the process table.
    const bool ended = wait_until([&] { return !platform::process_running(grandchild); });
    // Ends the survivor when the expectation is about to fail, so that a failing run does not
    // leave a sleep of five minutes behind.
    if (!ended) (void)platform::signal_process_tree(grandchild, platform::StopSignal::kill);
    EXPECT_TRUE(ended) << "the probe's own child outlived it";

    // An answer far beyond any version is cut short.
    place_program(folder.path());
    // Writes a million characters before the correct version line. That line cannot rescue the
    // answer, as the limit of 4096 bytes is passed long before it.
    publish(make_release({{.name = "vexlo-launcher",
                           .data = probed("head -c 1000000 /dev/zero | tr '\\0' x\necho 'vexlo-launcher 2.0.0'")}}));
    const std::string flooded = run_update();
    // The middle of the message names the step that ran the program, a text this test does not
    // fix, so start and end are compared apart.
    EXPECT_TRUE(
        flooded.starts_with("falha ao instalar a atualização: o programa do pacote não disse sua versão: passo "))
        << flooded;
    EXPECT_TRUE(flooded.ends_with(" falhou: escreveu mais de 4096 bytes e foi encerrado")) << flooded;
    expect_untouched();
}

// A redirect is held to the rule of the first address: plain http is followed
// only from this machine to this machine, for the description and the archive.
TEST_F(UpdaterTest, RedirectsKeepToHttpsOrThisMachine) {
    const auto address = other_address();
    if (!address) GTEST_SKIP() << "this machine has no address but loopback";
    // Listens on this machine's other address, so the host can be reached over plain http and a
    // refusal cannot be mistaken for a network failure. It answers both routes with a valid
    // description and archive, so following a redirect there would go through.
    HttpServer elsewhere(*address);
    const Release r = good_release();
    elsewhere.serve_bytes("/u.tar.gz", r.archive);
    const std::string description =
        Json{{"version", "2.0.0"}, {"url", server.url("/files/update.tar.gz")}, {"signature", r.signature_b64}}.dump();
    elsewhere.route(std::string(kRoute), json_answer(description));
    struct Case {
        std::string name;
        std::function<void()> publish;
        std::string want;  // "" when it installs
    };
    const std::vector<Case> cases{
        {"archive sent on to this machine",
         [&] {
             server.route(std::string(kRoute), json_answer(description));
             server.serve_bytes("/here.tar.gz", r.archive);
             server.redirect("/files/update.tar.gz", server.url("/here.tar.gz"));
         },
         ""},
        {"archive sent on to another host over plain http",
         [&] {
             server.route(std::string(kRoute), json_answer(description));
             server.redirect("/files/update.tar.gz", elsewhere.url("/u.tar.gz"));
         },
         "falha ao baixar a atualização: passo extract falhou: falha de rede: endereço recusado (só https): " +
             elsewhere.url("/u.tar.gz")},
        {"description sent on to another host over plain http",
         [&] { server.redirect(std::string(kRoute), elsewhere.url(kRoute)); },
         "falha ao procurar atualização: endereço recusado (só https): " + elsewhere.url(kRoute)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case installs, so each case starts again from the old program; otherwise
        // expect_untouched would compare with the wrong content.
        place_program(folder.path());
        c.publish();
        const std::string got = run_update();
        EXPECT_EQ(got, c.want);
        if (!c.want.empty()) expect_untouched();
    }
    // No request at all reached the other host, so the address was refused before a connection was
    // used, not after the answer had been read.
    EXPECT_EQ(elsewhere.request_count("/u.tar.gz"), 0);
    EXPECT_EQ(elsewhere.request_count(std::string(kRoute)), 0);
}

// The install takes the program's place with the bits the old one had.
TEST_F(UpdaterTest, InstalledProgramKeepsTheReplacedFilesMode) {
    for (const unsigned mode : {0755u, 0750u, 0700u}) {
        SCOPED_TRACE(fmt::format("{:o}", mode));
        place_program(folder.path());
        // Comes after place_program, which sets 0755 itself. replace sets exactly these bits, so
        // for 0700 the group and other bits are really gone.
        fs::permissions(target, fs::perms(mode), fs::perm_options::replace);
        publish(good_release());
        EXPECT_EQ(run_update(), "");
        EXPECT_EQ(read_file(target), kNewProgram);
        // Compared with the mode of the replaced file. Had the installed file a fixed mode of its
        // own, at most one of the three rounds could pass.
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(mode));
    }
}

// What install itself refuses, whatever the download said before.
TEST_F(UpdaterTest, InstallJudgesTheFileAndTheTargetAgain) {
    struct Case {
        std::string name;
        std::string offered;                          // the version the update names
        // Called between download_update and install_update, the gap in which the file or the
        // target can change after the first check.
        std::function<void(const fs::path&)> meddle;  // with the verified file, before the install
        std::string want;
    };
    const std::vector<Case> cases{
        {"file replaced after its check", "2.0.0",
         [&](const fs::path& file) {
             // A well-formed archive whose program gives the right version but has one more line.
             // Its bytes no longer fit the signature that came with the update, and that alone
             // makes the install refuse it.
             make_tar_gz(file, {{.name = "vexlo-launcher", .data = program_of("2.0.0") + "# outro\n"}});
         },
         "falha ao instalar a atualização: assinatura inválida: assinatura não confere: The signature verification "
         "failed"},
        {"file replaced by a link", "2.0.0",
         [&](const fs::path& file) {
             // The link leads to the same verified bytes, so the signature would still match; only
             // the check of the file's kind can refuse it.
             const fs::path elsewhere = work.path() / "elsewhere.tar.gz";
             fs::rename(file, elsewhere);
             fs::create_symlink(elsewhere, file);
         },
         "falha ao instalar a atualização: o arquivo baixado não é mais um arquivo comum"},
        {"version not newer than the running one", "1.5.3", [](const fs::path&) {},
         "falha ao instalar a atualização: a versão 1.5.3 não é mais nova que a 1.5.3 em uso"},
        {"program owned by another user", "2.0.0",
         [&](const fs::path&) {
             // Giving a file to another user takes root's rights. The loop skips this case for
             // other users, where the target would keep its owner and the install would go
             // through.
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown(target.c_str(), 65534, 65534), 0);
             }
         },
         "falha ao instalar a atualização: o programa " + target.string() + " pertence a outro usuário"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "program owned by another user" && ::geteuid() != 0) continue;  // only root can give it away
        place_program(folder.path());
        // The packed program says the version under test, so the comparison of the answer with the
        // offer cannot be what fails.
        const Release r = make_release({{.name = "vexlo-launcher", .data = program_of(c.offered)}});
        // The description names 2.0.0 in each case, because an offer of 1.5.3 would already end at
        // the check. The version is exchanged further down, which takes 1.5.3 past the check and
        // the download to the install's own comparison.
        publish(r, "2.0.0");
        auto s = settings();
        auto found = updater::check_for_update(s);
        ASSERT_TRUE(found.has_value() && found->has_value());
        AvailableUpdate update = **found;
        auto file = updater::download_update(s, update);
        ASSERT_TRUE(file.has_value()) << file.error().text();
        // The signature was checked during the download, so a refusal after this point shows that
        // the install does not rely on that first result.
        c.meddle(*file);
        update.version = c.offered;
        auto installed = updater::install_update(s, update, *file);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().text(), c.want);
        EXPECT_EQ(read_file(target), kOldProgram);
        // In the link case this removes the link alone, hence the second removal for the archive
        // it pointed to. Removing a path that does not exist is not an error, so the other cases
        // pass through both lines.
        fs::remove(*file);
        fs::remove(work.path() / "elsewhere.tar.gz");
        if (::geteuid() == 0) (void)::chown(target.c_str(), 0, 0);
    }
}

// A disk that fills up while the update is fetched, or while it is unpacked.
TEST_F(UpdaterTest, FullDiskLeavesTheProgramWhole) {
    // 2 MiB of room against the 3 MiB program in both cases below, so the file cannot fit once it
    // is unpacked.
    SmallDisk disk(2u << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    place_program(disk.path());
    // place_program moved target but not the variable, which still names the fixture's folder;
    // without this the update would run on the ordinary disk.
    ScopedEnv on_disk("VEXLO_UPDATE_TARGET_EXE", target.string());
    archive_bound = updater::kMaxUpdateArchiveBytes;  // the disk, not the bound, is what runs out here
    struct Case {
        std::string name;
        int gzip_level;
    };
    // Random bytes do not compress: the download itself overflows. Zeros pack
    // into a few kilobytes and overflow only while unpacking.
    std::mt19937 random(17);
    // 3 MiB of random bytes from a fixed seed, the same on each run.
    std::string noise(3u << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    for (const auto& [name, data] :
         std::vector<std::pair<std::string, std::string>>{{"download overflows", noise},
                                                          {"unpacking overflows", std::string(3u << 20, '\0')}}) {
        SCOPED_TRACE(name);
        publish(make_release({{.name = "vexlo-launcher", .data = data}}));
        // The two cases fail at different steps, so one expected text would not fit both. The
        // check that follows is the heart of the test: the old program is whole and the small disk
        // holds nothing else.
        EXPECT_FALSE(run_update().empty());
        expect_untouched();
    }
}

// A run killed halfway leaves its temporary files; the next update removes
// them once they are old, and leaves a recent one (a run still going) alone.
TEST_F(UpdaterTest, NextUpdateSweepsWhatAKilledOneLeft) {
    const fs::path dir = folder.path();
    // Two days back, the age given to the leftovers that have to count as old.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    struct Leftover {
        std::string name;
        bool folder;
        bool aged;
        bool stays;
    };
    // Two conditions decide: the name has to begin with this program's own temporary prefix, and
    // the entry has to be old. The third entry fails on its age, the last two on their names, and
    // so these three stay.
    const std::vector<Leftover> leftovers{
        {".vexlo-launcher.download-0a1b2c3d4e5f", false, true, false},
        {".vexlo-launcher.install-0a1b2c3d4e5f", true, true, false},
        {".vexlo-launcher.download-ffffffffffff", false, false, true},
        {".outro.download-0a1b2c3d4e5f", false, true, true},
        {"notas.txt", false, true, true},
    };
    for (const auto& l : leftovers) {
        if (l.folder) {
            fs::create_directories(dir / l.name / "sub");
            write_file(dir / l.name / "sub" / "vexlo-launcher", "x");
        } else {
            write_file(dir / l.name, "x");
        }
        // Set after the content has been written, because creating an entry inside a folder renews
        // that folder's modification time.
        if (l.aged) fs::last_write_time(dir / l.name, old);
    }
    publish(good_release());
    EXPECT_EQ(run_update(), "");
    // Built from the table, so a new leftover needs just its own row. The exact comparison catches
    // a leftover that stayed as well as one removed by mistake.
    std::set<std::string> want{"vexlo-launcher"};
    for (const auto& l : leftovers)
        if (l.stays) want.insert(l.name);
    EXPECT_EQ(names_in(dir), want);
}

// The copy of a program that updates itself: after the rename it starts its
// own file again, with its own arguments, and the new program answers.
TEST_F(UpdaterTest, RestartedProgramIsTheNewVersion) {
    place_program(folder.path());
    // Overwrites the old script with a real executable that runs the update on itself, since a
    // shell script could not show the restart.
    fs::copy_file(fs::path(VEXLO_TEST_BIN_DIR) / "self_updating_program", target, fs::copy_options::overwrite_existing);
    publish(good_release());
    // With the override gone the program falls back to its own file. The other two variables stay
    // set and are inherited, so it still asks this test's server and uses this test's key.
    ScopedEnv self_target("VEXLO_UPDATE_TARGET_EXE", std::nullopt);
    auto out = run_process(target.string(), {"--minimizado", "dois três"}, {}, 60000);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->code, 0) << out->stderr_text;
    // The first line comes from the program before its restart, the second from the script that
    // replaced it. The arguments in the second line show that they were handed on.
    EXPECT_EQ(out->stdout_text, "instalada a 2.0.0\nvexlo-launcher 2.0.0 --minimizado dois três\n");
    EXPECT_EQ(read_file(target), kNewProgram);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"vexlo-launcher"});
}

// The page's operations: handles, answers, and the pause lifted when the
// install after stop_all_apps fails.
class UpdaterOperationsTest : public UpdaterTest {
protected:
    // Puts on the handle the state that the updater's operations share with the other commands.
    // The pause record is also kept in a field, so a test can set the pause and read it back
    // without going through an operation.
    UpdaterOperationsTest() {
        install::register_settings(app);
        commands_maintenance = std::make_shared<Maintenance>();
        app.manage(commands_maintenance);
        app.manage(std::make_shared<install::InstallActivity>());
        updater::register_launcher_updates(app);
    }

    // Turns the callback into a plain return value. The wait on the future keeps the promise,
    // captured by reference, alive until the answer is there. A second answer would throw, as a
    // promise takes one value.
    std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object()) {
        std::promise<std::pair<bool, std::string>> answer;
        updater::run_updater_operation(app, name, args.dump(), [&answer](bool ok, std::string body) {
            answer.set_value({ok, body});
        });
        auto [ok, body] = answer.get_future().get();
        // A good answer is JSON text and is parsed; an error is plain text and becomes a JSON
        // string. Callers can then compare both with Json values.
        return {ok, ok ? Json::parse(body) : Json(body)};
    }

    AppHandle app;
    std::shared_ptr<Maintenance> commands_maintenance;
};

TEST_F(UpdaterOperationsTest, CheckDownloadInstall) {
    publish(good_release());
    auto [checked, update] = call("plugin:updater|check");
    ASSERT_TRUE(checked) << update;
    // The handle's number is copied from the answer, so any value passes, while the other fields
    // and the absence of further ones are fixed.
    EXPECT_EQ(update, (Json{{"rid", update["rid"]},
                            {"version", "2.0.0"},
                            {"currentVersion", "1.5.3"},
                            {"body", "Correções"},
                            {"date", "2026-12-01T10:00:00Z"}}));
    auto [downloaded, bytes] = call("plugin:updater|download", {{"rid", update["rid"]}, {"onEvent", "__CHANNEL__:1"}});
    ASSERT_TRUE(downloaded) << bytes;
    EXPECT_NE(bytes["rid"], update["rid"]);
    // The download by itself leaves the program alone; the replacement happens in the install
    // call.
    EXPECT_EQ(read_file(target), kOldProgram);
    auto [installed, nothing] =
        call("plugin:updater|install", {{"updateRid", update["rid"]}, {"bytesRid", bytes["rid"]}});
    ASSERT_TRUE(installed) << nothing;
    EXPECT_EQ(nothing, Json(nullptr));
    EXPECT_EQ(read_file(target), kNewProgram);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"vexlo-launcher"});
    // The verified file is installed at most once.
    auto [again, text] = call("plugin:updater|install", {{"updateRid", update["rid"]}, {"bytesRid", bytes["rid"]}});
    EXPECT_FALSE(again);
    // The message names the download's handle, so it is the file that was used up by the first
    // install, not the update.
    EXPECT_EQ(text, fmt::format("download desconhecido: {}", bytes["rid"].get<uint64_t>()));
}

TEST_F(UpdaterOperationsTest, NoUpdateAndBadCalls) {
    server.route(std::string(kRoute), empty_answer(204));
    struct Case {
        std::string name;
        Json args;
        bool ok;
        Json want;
    };
    // Three kinds of answer: a check without an update succeeds with null, an unknown handle is
    // named in the error, and a missing argument is reported before any handle is looked up.
    for (const auto& c : std::vector<Case>{
             {"plugin:updater|check", Json::object(), true, nullptr},
             {"plugin:updater|download", {{"rid", 77}}, false, "atualização desconhecida: 77"},
             {"plugin:updater|download", Json::object(), false,
              "invalid args `rid` for command `plugin:updater|download`: command plugin:updater|download missing "
              "required key rid"},
             {"plugin:updater|install",
              {{"updateRid", 5}},
              false,
              "invalid args `bytesRid` for command `plugin:updater|install`: command plugin:updater|install missing "
              "required key bytesRid"},
             {"plugin:updater|download_and_install", {{"rid", 3}}, false, "atualização desconhecida: 3"},
         }) {
        auto [ok, body] = call(c.name, c.args);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(body, c.want) << c.name;
    }
    EXPECT_TRUE(updater::is_updater_operation("plugin:updater|check"));
    EXPECT_FALSE(updater::is_updater_operation("plugin:process|restart"));
}

// After stop_all_apps paused the watchdog, an install that fails lets it keep
// the apps up again; a good one leaves the pause (the program restarts next).
TEST_F(UpdaterOperationsTest, FailedInstallLiftsThePause) {
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        bool installs;
    };
    for (const auto& c : std::vector<Case>{
             {"install fails", {{.name = "outro", .data = "x"}}, false},
             {"install succeeds", {{.name = "vexlo-launcher", .data = std::string(kNewProgram)}}, true},
         }) {
        SCOPED_TRACE(c.name);
        // Both archives are signed with the right key and download well; the failing one lacks the
        // program, so it fails at the install and not before.
        publish(make_release(c.entries));
        auto [checked, update] = call("plugin:updater|check");
        ASSERT_TRUE(checked) << update;
        auto [downloaded, bytes] = call("plugin:updater|download", {{"rid", update["rid"]}});
        ASSERT_TRUE(downloaded) << bytes;
        // Stands for the pause that stop_all_apps sets, placed between the download and the
        // install. It is set again in each round, so the flag read at the end shows what this
        // round's install did.
        maintenance_pause(*commands_maintenance);
        auto [installed, text] =
            call("plugin:updater|install", {{"updateRid", update["rid"]}, {"bytesRid", bytes["rid"]}});
        EXPECT_EQ(installed, c.installs) << text;
        // The flag should equal the outcome: still true after an install that worked, false after
        // one that failed.
        EXPECT_EQ(commands_maintenance->paused->load(), c.installs);
    }
}

TEST_F(UpdaterOperationsTest, ASilentDownloadIsCutAtTheRegisteredStallLimit) {
    // The limits are registered on the handle, and the download operation has to take them from
    // there, as no argument carries them.
    app.manage(std::make_shared<install::DownloadTimings>(install::DownloadTimings{20ms, 300ms}));
    const Release release = good_release();
    // Held by pointer so that the helper can stop this server while the download still waits on
    // it. The description comes from the fixture's server, which keeps running.
    auto stalling = std::make_unique<HttpServer>();
    HttpRoute route;
    route.body = release.archive;
    route.stall_after_bytes = 100;
    stalling->route("/files/update.tar.gz", route);
    server.route(std::string(kRoute), json_answer(Json{{"version", "2.0.0"},
                                                       {"url", stalling->url("/files/update.tar.gz")},
                                                       {"signature", release.signature_b64}}
                                                      .dump()));
    auto [checked, update] = call("plugin:updater|check");
    ASSERT_TRUE(checked) << update;

    // With the launcher's own limit the download would wait a minute: the
    // server is stopped long before that, which ends the transfer otherwise.
    auto [downloaded, text] = test::run_stopping_server_after(stalling, 20s, [&] {
        return call("plugin:updater|download", {{"rid", update["rid"]}});
    });
    EXPECT_FALSE(downloaded);
    // Names the stall as the reason, so a transfer that ended because the server was stopped would
    // not match.
    EXPECT_EQ(text, "falha ao baixar a atualização: passo extract falhou: download parado: a rede não responde");
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"vexlo-launcher"});
}

TEST_F(UpdaterOperationsTest, DownloadAndInstallInOneCall) {
    publish(good_release());
    auto [checked, update] = call("plugin:updater|check");
    ASSERT_TRUE(checked) << update;
    // Takes the update's handle alone; no handle for a downloaded file passes through the caller.
    auto [done, nothing] = call("plugin:updater|download_and_install", {{"rid", update["rid"]}});
    ASSERT_TRUE(done) << nothing;
    EXPECT_EQ(read_file(target), kNewProgram);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"vexlo-launcher"});
}

// The update beside the command layer's installs, on one application handle
// as in the launcher: the update ends by replacing the program and restarting
// it, so neither starts while the other runs, and once the program is
// replaced no install starts before the restart.
class UpdateBesideInstallsTest : public UpdaterTest {
protected:
    UpdateBesideInstallsTest() {
        updater::register_launcher_updates(host.app());
        // The install commands take the bare public key from the handle, while the updater reads
        // its own from the environment. Both come from the same signer, so key signs artifacts and
        // updates alike.
        host.app().manage(std::make_shared<install::ReleaseKey>(install::ReleaseKey{key.public_key()}));
    }

    // Blocks until the operation has answered, so a test that needs one still under way has to
    // call it from another thread.
    std::pair<bool, Json> update_call(const std::string& name, const Json& args = Json::object()) {
        std::promise<std::pair<bool, std::string>> answer;
        updater::run_updater_operation(host.app(), name, args.dump(), [&answer](bool ok, std::string body) {
            answer.set_value({ok, body});
        });
        auto [ok, body] = answer.get_future().get();
        return {ok, ok ? Json::parse(body) : Json(body)};
    }

    Json checked_update() {
        auto [checked, update] = update_call("plugin:updater|check");
        // EXPECT, because ASSERT cannot return from a function with a result; after a failure the
        // caller gets the error text in place of the update.
        EXPECT_TRUE(checked) << update;
        return update;
    }

    // A signed APK served at path (through route when given), as download_artifact takes it.
    Json artifact_args(HttpServer& on, const std::string& path, std::optional<HttpRoute> route = std::nullopt) {
        // The content contains the path, so artifacts served at different paths differ in digest
        // and signature.
        const std::string bytes = "apk bytes of " + path;
        if (route) {
            // The route given contributes its behaviour, such as a stall; its body is replaced, so
            // that the digest and signature below fit it.
            route->body = bytes;
            on.route(path, *route);
        } else {
            on.serve_bytes(path, bytes);
        }
        return Json{{"request",
                     {{"url", on.url(path)},
                      {"sha256", sha256_hex(bytes)},
                      {"signature", key.sign(bytes)},
                      {"platform", "vexlo-orders"},
                      {"fileName", path.substr(1)},
                      {"directory", downloads.path().string()}}}};
    }

    // Each install command with arguments it would otherwise take far enough
    // to touch the network or the disk.
    std::vector<std::pair<std::string, Json>> install_calls() {
        // Fields common to the release and runtime requests, which then add their own. The
        // artifact request is complete and its file really is served, so it would leave a file in
        // downloads if it were let through.
        const Json source{{"url", server.url("/x.tar.gz")}, {"sha256", std::string(64, '0')}, {"signature", "x"}};
        Json release = source;
        release.update({{"app", "vexlo-menu"}, {"toVersion", "1.0.0"}, {"steps", Json::array()}, {"releaseId", "r"}});
        Json runtime = source;
        runtime.update({{"version", "20.1.0"}, {"releaseId", "r"}});
        return {{"install_release", {{"request", release}}},
                {"install_runtime", {{"platform", "vexlo-node"}, {"request", runtime}}},
                {"download_artifact", artifact_args(server, "/orders.apk")}};
    }

    // Declared before host, so LOCALAPPDATA points at the temporary folder for the whole life of
    // the harness and is restored after it has gone.
    TempDataDir data;
    CommandHarness host;
    TempDir downloads{"vexlo-update-apks"};
};

TEST_F(UpdateBesideInstallsTest, AnInstallUnderWayHoldsTheUpdateBack) {
    publish(good_release());
    const Json update = checked_update();
    HttpRoute stalled;
    // Four bytes go out and then nothing more, which keeps the install running for as long as the
    // test needs it.
    stalled.stall_after_bytes = 4;
    auto download = std::async(std::launch::async, [&] {
        return host.call("download_artifact", artifact_args(server, "/slow.apk", stalled).dump());
    });
    // The request has been counted at the server, so the install is known to be under way; without
    // this wait the update could be first.
    ASSERT_TRUE(wait_until([&] { return server.request_count("/slow.apk") == 1; }, std::chrono::seconds(20)));

    auto [downloaded, text] = update_call("plugin:updater|download", {{"rid", update["rid"]}});
    EXPECT_FALSE(downloaded);
    EXPECT_EQ(text, install::kInstallRunningText);
    // The update was refused before it touched the network, not broken off afterwards.
    EXPECT_EQ(server.request_count("/files/update.tar.gz"), 0);
    auto [both, both_text] = update_call("plugin:updater|download_and_install", {{"rid", update["rid"]}});
    EXPECT_FALSE(both);
    EXPECT_EQ(both_text, install::kInstallRunningText);
    expect_untouched();

    // The download ends with its own answer; the update goes ahead afterwards.
    EXPECT_EQ(host.call("cancel_install", R"({"platform":"vexlo-orders"})"), ok("null"));
    // Waiting for the cancelled call to return matters: the update is tried again right after it,
    // and would be refused while that install still ran.
    EXPECT_EQ(download.get(), err("cancelado pelo usuário"));
    auto [fetched, bytes] = update_call("plugin:updater|download", {{"rid", update["rid"]}});
    ASSERT_TRUE(fetched) << bytes;

    // An install that began between the update's download and its install
    // keeps the program as it is; the apps stopped for the update come back.
    auto again = std::async(std::launch::async, [&] {
        return host.call("download_artifact", artifact_args(server, "/slow-too.apk", stalled).dump());
    });
    ASSERT_TRUE(wait_until([&] { return server.request_count("/slow-too.apk") == 1; }, std::chrono::seconds(20)));
    auto maintenance = host.app().state<Maintenance>();
    // Set after the second install has begun, in the place where the page would have stopped the
    // apps for the update.
    maintenance_pause(*maintenance);
    auto [installed, install_text] =
        update_call("plugin:updater|install", {{"updateRid", update["rid"]}, {"bytesRid", bytes["rid"]}});
    EXPECT_FALSE(installed);
    EXPECT_EQ(install_text, install::kInstallRunningText);
    // The refusal counts as a failed install, so the pause is lifted and the stopped apps can come
    // back.
    EXPECT_FALSE(maintenance->paused->load());
    expect_untouched();
    EXPECT_EQ(host.call("cancel_install", R"({"platform":"vexlo-orders"})"), ok("null"));
    EXPECT_EQ(again.get(), err("cancelado pelo usuário"));
}

TEST_F(UpdateBesideInstallsTest, NoInstallWhileAnUpdateStepRunsNorAfterTheProgramWasReplaced) {
    const Release release = good_release();
    {
        // The update's archive comes from a server of its own that holds it
        // back until the server stops.
        std::optional<HttpServer> slow(std::in_place);
        HttpRoute stalled;
        stalled.body = release.archive;
        stalled.stall_after_bytes = 4;
        slow->route("/update.tar.gz", stalled);
        server.route(std::string(kRoute), json_answer(Json{{"version", "2.0.0"},
                                                           {"url", slow->url("/update.tar.gz")},
                                                           {"signature", release.signature_b64}}
                                                          .dump()));
        // Offered while the description points at the slow server. The later update gets a check
        // of its own, after publish has replaced that description.
        const Json held = checked_update();
        auto download = std::async(std::launch::async, [&] {
            return update_call("plugin:updater|download", {{"rid", held["rid"]}});
        });
        // The update step holds the claim once its request has arrived, so the install calls that
        // follow meet it for certain.
        ASSERT_TRUE(wait_until([&] { return slow->request_count("/update.tar.gz") == 1; }, std::chrono::seconds(20)));
        for (const auto& [name, args] : install_calls())
            EXPECT_EQ(host.call(name, args.dump()), err(std::string(install::kLauncherUpdatingText))) << name;
        // Destroying the server ends the stalled transfer, so the waiting download returns with a
        // failure instead of hanging.
        slow.reset();
        EXPECT_FALSE(download.get().first);
    }
    // The failed step holds nothing back.
    EXPECT_TRUE(host.call("download_artifact", artifact_args(server, "/after-failure.apk").dump()).ok);

    // Replaces the description with one whose archive the fixture's server sends in full.
    publish(release);
    const Json update = checked_update();
    auto [fetched, bytes] = update_call("plugin:updater|download", {{"rid", update["rid"]}});
    ASSERT_TRUE(fetched) << bytes;
    auto [installed, nothing] =
        update_call("plugin:updater|install", {{"updateRid", update["rid"]}, {"bytesRid", bytes["rid"]}});
    ASSERT_TRUE(installed) << nothing;
    EXPECT_EQ(read_file(target), kNewProgram);
    // Only the restart is left: an install now would be cut by it.
    for (const auto& [name, args] : install_calls())
        EXPECT_EQ(host.call(name, args.dump()), err(std::string(install::kLauncherUpdatingText))) << name;
    // The one file comes from the call between the failed and the good update. The refused calls
    // asked for orders.apk twice, and its absence shows that they ended before writing.
    EXPECT_EQ(names_in(downloads.path()), std::set<std::string>{"after-failure.apk"});
}

}  // namespace
}  // namespace vexlo::test
