/*
 * Runs artifact downloads end to end against a local HTTP server and a temporary user folder, then
 * checks the returned result, the folder's contents, the emitted progress events and the launcher
 * log. The fixture wires an app handle to these pieces, and its run() registers a cancel flag for
 * the platform before calling download_artifact, which takes that flag as an argument. Tests that
 * must act in mid-transfer slow down or stall the server's answer and poll the shared event list
 * from a second thread until the first progress event shows up. The naming helpers and the JSON
 * reader of the request are also called directly.
 */
#include "install/artifact_download.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "install/download.hpp"
#include "install/launcher_settings.hpp"
#include "install/verify.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

#include <sys/wait.h>
#include <unistd.h>

using namespace vexlo;
using namespace std::chrono_literals;

namespace {

using namespace vexlo::install;

using namespace vexlo::core;

class ArtifactDownloadTest : public ::testing::Test {
protected:
    // The event callback records each event under the mutex, because some tests read the list from
    // another thread while a download is still running. The release key is the public half of this
    // fixture's signer, so signatures made by that signer verify and those of another signer do
    // not.
    ArtifactDownloadTest()
        : app([this](const std::string& e, const std::string& p) {
              std::lock_guard lk(mu);
              events.emplace_back(e, p);
              return true;
          }) {
        register_settings(app);
        app.manage(flags);
        app.set_paths(Paths{data.root()});
        app.manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()}));
        server.serve_bytes("/app.apk", bytes);
    }

    // Builds a valid request, with the digest computed from the very bytes the server hands out.
    // Tests that want a refusal or a mismatch spoil a single field afterwards.
    ArtifactRequest request(std::string file_name, std::optional<std::string> signature = std::nullopt) {
        return ArtifactRequest{"vexlo-pos",       std::move(file_name), folder.path().string(), server.url("/app.apk"),
                               sha256_hex(bytes), std::move(signature)};
    }
    // Flattens the error to its text, which is enough for most checks. A test that needs the
    // error's kind has to call download_artifact itself.
    std::expected<DownloadedArtifact, std::string> run(const ArtifactRequest& r) {
        auto flag = register_cancel_flag(*flags, r.platform);
        auto saved = download_artifact(app, r, flag);
        if (!saved) return std::unexpected(saved.error().text());
        return std::move(*saved);
    }
    Paths paths() const { return Paths{data.root()}; }
    // Yields an empty string while no log file exists. The error_code overload of exists keeps a
    // failing lookup from throwing.
    std::string log_text() const {
        std::error_code ec;
        return fs::exists(paths().launcher_log_file(), ec) ? vexlo::test::read_file(paths().launcher_log_file()) : "";
    }
    // Sorted because directory iteration has no specified order. Hidden names are listed too, so
    // comparing the whole list also exposes a partial file left behind.
    std::vector<std::string> folder_names() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(folder.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // 300003 bytes in all, large enough for the slow tests to split into several chunks.
    const std::string bytes = std::string(300000, 'k') + "apk";
    vexlo::test::TempDataDir data;
    vexlo::test::TempDir folder{"vexlo-user-folder"};
    vexlo::test::HttpServer server;
    vexlo::test::MinisignSigner signer;
    std::shared_ptr<CancelFlags> flags = std::make_shared<CancelFlags>();
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    // Must stay the last member: members are built in declaration order and destroyed in reverse,
    // so the mutex and event list used by the callback exist before the handle and outlive it.
    AppHandle app;
};

TEST_F(ArtifactDownloadTest, SavesUnderTheTrimmedNameAndRemembersTheFolder) {
    auto r = request("  app.apk \t");
    r.directory += "/";  // kept exactly as given
    auto res = run(r);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->fileName, "app.apk");
    // Joining with a path that already ends in a slash adds no second separator, so the expected
    // path holds for the directory exactly as requested.
    EXPECT_EQ(fs::path(res->path), fs::path(r.directory) / "app.apk");
    EXPECT_FALSE(res->signed_);
    EXPECT_EQ(vexlo::test::read_file(res->path), bytes);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"app.apk"});  // no partial file left
    EXPECT_EQ(settings_load(paths()).lastDownloadDir, r.directory);
    // The flag that run() registered is gone once the download has returned.
    EXPECT_TRUE(flags->flags.empty());

    const std::string log = log_text();
    EXPECT_NE(log.find("download_artifact vexlo-pos -> " + (fs::path(r.directory) / "app.apk").string()),
              std::string::npos);
    EXPECT_NE(log.find("download_artifact vexlo-pos salvo em "), std::string::npos);

    std::lock_guard lk(mu);
    ASSERT_FALSE(events.empty());
    for (auto& [e, p] : events) {
        EXPECT_EQ(e, "download-progress");
        EXPECT_NE(p.find(R"("platform":"vexlo-pos")"), std::string::npos);
    }
    // The last event must report completion: downloaded and total are both 300003.
    EXPECT_NE(events.back().second.find(fmt::format(R"("downloaded":{},"total":{})", bytes.size(), bytes.size())),
              std::string::npos);
}

TEST_F(ArtifactDownloadTest, TakenNamesGetNumberedVariantsAndAreNeverTouched) {
    vexlo::test::write_file(folder.path() / "app.apk", "mine");
    auto res = run(request("app.apk"));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->fileName, "app-1.apk");
    EXPECT_EQ(vexlo::test::read_file(folder.path() / "app.apk"), "mine");

    // With app.apk and app-1.apk both present by now, the count moves on to 2.
    res = run(request("app.apk"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->fileName, "app-2.apk");

    // Without an extension the number goes at the very end. The app-1.apk saved above is a
    // different name, so app-1 is still free.
    vexlo::test::write_file(folder.path() / "app", "no extension");
    res = run(request("app"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->fileName, "app-1");
}

TEST_F(ArtifactDownloadTest, AllNumberedVariantsTakenFallsBackToTheTime) {
    vexlo::test::write_file(folder.path() / "app.apk", "x");
    // Takes app-1.apk up to app-999.apk, so that no numbered variant is left and the name has to
    // come from the clock.
    for (int n = 1; n <= 999; ++n) vexlo::test::write_file(folder.path() / fmt::format("app-{}.apk", n), "x");
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto res = run(request("app.apk"));
    ASSERT_TRUE(res) << res.error();
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(res->fileName.starts_with("app-") && res->fileName.ends_with(".apk")) << res->fileName;
    // Cuts off the four characters of "app-" and the four of ".apk": an 18-character name such as
    // app-1700000000.apk leaves the 10 digits in between. The value must lie between the clock
    // readings taken around the download, in whole seconds.
    const long long secs = std::stoll(res->fileName.substr(4, res->fileName.size() - 8));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
}

// A partial name is a dot, the target's name without its last extension, the run tag and .part.
// For x.tar.gz just .gz is dropped, while x and x.part lead to the same partial name and are told
// apart by the tag alone. Numbered variants split at the same place, hence x.tar-1.gz.
TEST_F(ArtifactDownloadTest, PartialNameReplacesTheLastExtension) {
    EXPECT_EQ(partial_path_for("/d/x.apk", "42-0a1b"), fs::path("/d/.x.42-0a1b.part"));
    EXPECT_EQ(partial_path_for("/d/x.tar.gz", "42-0a1b"), fs::path("/d/.x.tar.42-0a1b.part"));
    EXPECT_EQ(partial_path_for("/d/x", "42-0a1b"), fs::path("/d/.x.42-0a1b.part"));
    EXPECT_EQ(partial_path_for("/d/x.part", "42-0a1b"), fs::path("/d/.x.42-0a1b.part"));
    // Each run its own name.
    EXPECT_NE(partial_run_tag(), partial_run_tag());
    EXPECT_TRUE(partial_run_tag().starts_with(fmt::format("{}-", ::getpid())));
    EXPECT_EQ(choose_free_target(folder.path(), "x.tar.gz"), folder.path() / "x.tar.gz");
    vexlo::test::write_file(folder.path() / "x.tar.gz", "x");
    EXPECT_EQ(choose_free_target(folder.path(), "x.tar.gz"), folder.path() / "x.tar-1.gz");
}

TEST_F(ArtifactDownloadTest, AnyAllowedNameCanBeSavedWhateverItsExtension) {
    // The requested name, what lies in the folder beforehand and the name expected after saving.
    // Names ending in .part matter here because partial files end that way too.
    struct Case {
        std::string requested;
        std::vector<std::string> present;  // files already in the folder
        std::string saved;
    } cases[] = {
        {"app.part", {}, "app.part"}, {"app.part", {"app.part"}, "app-1.part"}, {"x.tar.part", {}, "x.tar.part"},
        {"part", {}, "part"},         {"app.apk", {"app.part"}, "app.apk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        // Empties the folder first, since a file saved by the previous case would otherwise push
        // this one to a numbered name.
        for (auto& e : fs::directory_iterator(folder.path())) fs::remove(e.path());
        for (const auto& name : c.present) vexlo::test::write_file(folder.path() / name, "user data");
        auto res = run(request(c.requested));
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->fileName, c.saved);
        EXPECT_EQ(vexlo::test::read_file(folder.path() / c.saved), bytes);
        for (const auto& name : c.present) EXPECT_EQ(vexlo::test::read_file(folder.path() / name), "user data");
        // The files present before plus the saved one must be the entire content of the folder.
        auto expected = c.present;
        expected.push_back(c.saved);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folder_names(), expected);  // no partial file left
    }
}

// Files at names like a partial file's: the user's own and those of runs still
// alive are left alone and block nothing; those of runs that died go.
TEST_F(ArtifactDownloadTest, LeftoversBesideTheTargetBlockNothing) {
    const std::string dead_tag = fmt::format("{}-0a1b2c3d4e5f", [] {
        // The id of a child that is gone (waited for), so no process has it now.
        const pid_t pid = ::fork();
        // _exit ends the child at once, without running the exit handlers or flushing the output
        // buffers it inherited from the test process. The waitpid that follows reaps it, as an
        // unreaped child would still hold its process id.
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return static_cast<int>(pid);
    }());
    struct Leftover {
        std::string name;
        bool stays;
    };
    // Just one entry may go: it has the target's stem, a well-formed tag and the id of a dead
    // process. Each of the others misses one of these conditions, for example .outro, whose run is
    // dead but which belongs to another target.
    const std::vector<Leftover> leftovers{
        {".app.part", true},                     // a user's file
        {".app." + dead_tag + ".part", false},   // a killed download's
        {".app.1-0a1b2c3d4e5f.part", true},      // a live run's (init)
        {".outro." + dead_tag + ".part", true},  // another name's
        {".app.notas.part", true},               // not a run's tag
    };
    for (const auto& l : leftovers) vexlo::test::write_file(folder.path() / l.name, "user data");
    auto res = run(request("app.apk"));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(vexlo::test::read_file(folder.path() / "app.apk"), bytes);
    std::vector<std::string> want{"app.apk"};
    for (const auto& l : leftovers)
        if (l.stays) {
            want.push_back(l.name);
            EXPECT_EQ(vexlo::test::read_file(folder.path() / l.name), "user data") << l.name;
        }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(folder_names(), want);
}

// Someone who may write to the folder swaps the partial file for a link to a
// file of the user's while the download runs: the user's file is not written
// and the saved APK is the downloaded file itself, not the link.
TEST_F(ArtifactDownloadTest, APartialFileSwappedForALinkIsNeverWrittenThrough) {
    vexlo::test::HttpRoute route;
    route.body = bytes;
    // 300003 / 4 + 1 is 75001, which gives three chunks of that size and a last one of 75000. The
    // pauses between them leave time for the swap before the transfer ends.
    route.chunk_size = bytes.size() / 4 + 1;
    route.chunk_delay = 100ms;
    server.route("/app.apk", route);
    vexlo::test::TempDir elsewhere("vexlo-victim");
    const fs::path victim = elsewhere.path() / "privado.txt";
    vexlo::test::write_file(victim, "segredo");
    std::thread intruder([&] {
        // Waits for the first progress event, for about 0.8 seconds at most (400 rounds of 2 ms),
        // so that the partial file already exists when it is swapped.
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lk(mu);
                if (!events.empty()) break;
            }
            std::this_thread::sleep_for(2ms);
        }
        for (const auto& e : fs::directory_iterator(folder.path())) {
            if (!e.path().filename().string().ends_with(".part")) continue;
            fs::remove(e.path());
            fs::create_symlink(victim, e.path());
        }
    });
    auto res = run(request("app.apk"));
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable would terminate the whole program.
    intruder.join();
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(vexlo::test::read_file(victim), "segredo");
    const fs::path saved = folder.path() / "app.apk";
    // symlink_status looks at the entry itself. A plain status would follow a link and report the
    // victim's type, which is regular as well.
    EXPECT_EQ(fs::symlink_status(saved).type(), fs::file_type::regular);
    EXPECT_EQ(vexlo::test::read_file(saved), bytes);
}

TEST_F(ArtifactDownloadTest, AFileThatAppearsAtTheTargetMeanwhileIsNotReplaced) {
    vexlo::test::HttpRoute route;
    route.body = bytes;
    // Two chunks, of 150002 and 150001 bytes. The target name is free when the download starts and
    // becomes taken between the first progress event and the final save.
    route.chunk_size = bytes.size() / 2 + 1;
    route.chunk_delay = 150ms;
    server.route("/app.apk", route);
    std::thread intruder([&] {
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lk(mu);
                if (!events.empty()) break;
            }
            std::this_thread::sleep_for(2ms);
        }
        vexlo::test::write_file(folder.path() / "app.apk", "arrived meanwhile");
    });
    auto res = run(request("app.apk"));
    intruder.join();
    // A name taken this late is an error: the download neither overwrites the newcomer nor moves
    // on to app-1.apk, and it removes its own partial file.
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().starts_with("não foi possível salvar em " + (folder.path() / "app.apk").string() + ": "))
        << res.error();
    EXPECT_EQ(vexlo::test::read_file(folder.path() / "app.apk"), "arrived meanwhile");
    EXPECT_EQ(folder_names(), std::vector<std::string>{"app.apk"});
    EXPECT_NE(log_text().find("download_artifact vexlo-pos FALHOU: " + res.error()), std::string::npos);
}

TEST_F(ArtifactDownloadTest, SignedArtifactIsProvenAndABadSignatureLeavesNoFile) {
    // The line breaks around the signature must not keep it from verifying.
    auto res = run(request("app.apk", "\n" + signer.sign(bytes) + "\n"));
    ASSERT_TRUE(res) << res.error();
    EXPECT_TRUE(res->signed_);

    vexlo::test::MinisignSigner other;
    // The digest is right here, so the foreign key alone causes the failure. The app.apk saved
    // above must remain the folder's sole file.
    auto bad = run(request("other.apk", other.sign(bytes)));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "assinatura inválida: assinatura não confere: The signature was created with a different key than the "
              "one provided");
    EXPECT_EQ(folder_names(), std::vector<std::string>{"app.apk"});
    EXPECT_NE(log_text().find("download_artifact vexlo-pos FALHOU: assinatura inválida"), std::string::npos);

    // Carries no signature, which leaves the checksum as the reason for refusing it.
    auto r = request("digest.apk");
    r.sha256 = std::string(64, '0');
    auto mismatch = run(r);
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().starts_with("checksum não confere (esperado 000")) << mismatch.error();
    EXPECT_EQ(folder_names(), std::vector<std::string>{"app.apk"});
}

TEST_F(ArtifactDownloadTest, RefusedRequestsChangeNothing) {
    struct Case {
        ArtifactRequest req;
        std::string text;
    };
    // Makes a fresh valid request and applies one change, so each case has a single reason to be
    // refused.
    auto with = [&](auto change) {
        auto r = request("app.apk");
        change(r);
        return r;
    };
    const std::string long_name = std::string(117, 'a') + ".apk";  // 121 characters
    // The expected texts quote the name as it was given, not trimmed: " .hidden.apk" keeps its
    // leading space, which makes two spaces after the colon.
    Case cases[] = {
        {with([](auto& r) { r.platform = "Vexlo"; }), "nome de aplicativo inválido: Vexlo"},
        {with([](auto& r) { r.fileName = " .hidden.apk"; }), "nome de arquivo inválido:  .hidden.apk"},
        {with([&](auto& r) { r.fileName = long_name; }), "nome de arquivo inválido: " + long_name},
        {with([](auto& r) { r.fileName = "my app.apk"; }), "nome de arquivo inválido: my app.apk"},
        {with([](auto& r) { r.fileName = "../app.apk"; }), "nome de arquivo inválido: ../app.apk"},
        {with([](auto& r) { r.fileName = "  "; }), "nome de arquivo inválido:   "},
        {with([&](auto& r) { r.directory = (folder.path() / "missing").string(); }),
         "a pasta " + (folder.path() / "missing").string() + " não existe"},
    };
    // A regular file, used further down as the directory. It is answered with the same text as a
    // missing folder.
    vexlo::test::write_file(folder.path() / "file", "x");
    std::string expected_log;
    for (const auto& c : cases) {
        auto res = run(c.req);
        ASSERT_FALSE(res) << c.text;
        EXPECT_EQ(res.error(), c.text);
        EXPECT_TRUE(flags->flags.empty());
        expected_log += fmt::format("download_artifact {} FALHOU: {}\n", c.req.platform, c.text);
    }
    auto r = request("app.apk");
    r.directory = (folder.path() / "file").string();
    EXPECT_EQ(run(r).error(), "a pasta " + r.directory + " não existe");
    expected_log += fmt::format("download_artifact vexlo-pos FALHOU: a pasta {} não existe\n", r.directory);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"file"});
    // Each refusal leaves its one line in the launcher log.
    std::string messages;
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);) {
        // Drops whatever the logger puts in front of the message, so the lines can be compared
        // exactly and in order. An extra or repeated line would fail the comparison.
        const size_t at = line.find("download_artifact ");
        if (at != std::string::npos) messages += line.substr(at) + "\n";
    }
    EXPECT_EQ(messages, expected_log);
    // The refusals come before any network traffic.
    EXPECT_EQ(server.request_count("/app.apk"), 0);
}

TEST_F(ArtifactDownloadTest, ServerErrorIsAnsweredAndLogged) {
    server.serve_status("/app.apk", 500);
    auto res = run(request("app.apk"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "passo extract falhou: download respondeu 500 Internal Server Error");
    EXPECT_TRUE(folder_names().empty());
    EXPECT_NE(log_text().find("download_artifact vexlo-pos FALHOU: passo extract falhou: download respondeu 500"),
              std::string::npos);
}

TEST_F(ArtifactDownloadTest, CancelWhileDownloadingLeavesNoFile) {
    vexlo::test::HttpRoute route;
    route.body = bytes;
    // The server falls silent after 1000 of the 300003 bytes, so the transfer cannot finish before
    // the cancel arrives.
    route.stall_after_bytes = 1000;
    server.route("/app.apk", route);
    auto r = request("app.apk");
    // Registered before the canceller starts, since trigger_cancel_flag finds the flag through the
    // app by platform name. Calling download_artifact directly keeps the error object, whose kind
    // is checked below.
    auto flag = register_cancel_flag(*flags, r.platform);
    std::thread canceller([&] {
        // Cancel once the body has started (the partial file exists by then).
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lk(mu);
                if (!events.empty()) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(trigger_cancel_flag(app, "vexlo-pos"));
    });
    auto res = download_artifact(app, r, flag);
    canceller.join();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "cancelado pelo usuário");
    EXPECT_EQ(core::error_kind_name(res.error().kind()), "cancelled");
    EXPECT_TRUE(folder_names().empty());
    EXPECT_TRUE(flags->flags.empty());
    // A cancelled download does not store its folder as the last one used.
    EXPECT_FALSE(settings_load(paths()).lastDownloadDir);
}

TEST_F(ArtifactDownloadTest, ASilentServerIsCutAtTheRegisteredStallLimit) {
    // Timings managed by the app replace the launcher's own, so the stall is reported long before
    // the 20 seconds after which the helper stops the server.
    app.manage(std::make_shared<DownloadTimings>(DownloadTimings{20ms, 300ms}));
    auto stalling = std::make_unique<vexlo::test::HttpServer>();
    vexlo::test::HttpRoute route;
    route.body = bytes;
    route.stall_after_bytes = 1000;
    stalling->route("/app.apk", route);
    auto r = request("app.apk");
    r.url = stalling->url("/app.apk");

    // With the launcher's own limit the download would wait a minute: the
    // server is stopped long before that, which ends the transfer otherwise.
    auto res = vexlo::test::run_stopping_server_after(stalling, 20s, [&] { return run(r); });
    ASSERT_FALSE(res);
    // This text is what tells the stall limit apart from a transfer broken off by the server's
    // stop.
    EXPECT_EQ(res.error(), "passo extract falhou: download parado: a rede não responde");
    EXPECT_TRUE(folder_names().empty());
}

// An unknown key such as x is ignored and a null signature counts as absent. A missing required
// field fails with a message that names it in backquotes.
TEST(ArtifactRequestTest, ReadsTheCommandArgument) {
    auto ok = artifact_request_from_json(Json::parse(
        R"({"platform":"p","fileName":"f","directory":"d","url":"u","sha256":"s","signature":null,"x":1})"));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->platform, "p");
    EXPECT_FALSE(ok->signature);
    auto missing = artifact_request_from_json(Json::parse(R"({"platform":"p","fileName":"f","url":"u","sha256":"s"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::Failed);
    EXPECT_NE(missing.error().text().find("`directory`"), std::string::npos);
}

}  // namespace
