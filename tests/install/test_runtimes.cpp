/*
 * Drives the install, replacement and removal of runtimes end to end inside a temporary data
 * folder. Packages are built as small tar.gz archives, signed with the fixture's own key and
 * served over a test HTTP server, so download, proof, unpacking and swap all run. One group of
 * tests goes through the app handle, where installs share a maintenance set, a map of cancel flags
 * and a log of events; another hands an already staged folder straight to the folder swap. The app
 * handle must have its settings, release key, shared sets and paths before the first install,
 * which the fixture sees to. Most checks read the resulting folders, markers and error texts,
 * because a refused install has to leave the previous runtime as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "core/process_runner.hpp"
#include "core/sha256.hpp"
#include "install/download.hpp"
#include "install/install_lock.hpp"
#include "install/launcher_settings.hpp"
#include "install/runtimes.hpp"
#include "platform/child_process.hpp"
#include "supervise/maintenance.hpp"
#include "support/archive_maker.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::supervise;

using namespace vexlo::core;

using test::read_file;
using test::TarEntry;
using test::write_file;

// A Node runtime small enough to build in a test: bin/node hands over to the
// system's Node, so "node --version" through the runtime folder really runs.
const std::string kNodeScript = "#!/bin/sh\nexec /usr/bin/node \"$@\"\n";

// Falls back to "?" when Node is absent or exits with an error. The tests compare this value with
// the output of the installed copy, so a machine without Node fails that comparison instead of
// matching two empty strings.
std::string system_node_version() {
    auto out = run_process("/usr/bin/node", {"--version"}, {}, 20000);
    return out && out->code == 0 ? out->stdout_text : std::string("?");
}

// Member order matters here: paths is built from data, and the callback inside app copies the
// events, flags and cancel pointers, so those have to be initialised before app.
class RuntimeTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    Paths paths{data.root()};
    test::HttpServer server;
    test::MinisignSigner signer;
    test::TempDir work;
    std::shared_ptr<Maintenance> maintenance = std::make_shared<Maintenance>();
    std::shared_ptr<CancelFlags> flags = std::make_shared<CancelFlags>();
    std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
    // Set: the first progress event presses the cancel button of every running install.
    std::shared_ptr<std::atomic<bool>> cancel_on_progress = std::make_shared<std::atomic<bool>>(false);
    AppHandle app{
        [ev = events, flags = flags, cancel = cancel_on_progress](const std::string& name, const std::string& payload) {
            // Stored as name, a space, then the payload, which is why a test can recognise an
            // event by its leading "download-progress ".
            ev->push_back(name + " " + payload);
            if (*cancel) {
                // The map of flags is also changed by the installs themselves, possibly on another
                // thread, so it is walked only under its mutex.
                std::lock_guard lk(flags->mu);
                for (auto& [id, flag] : flags->flags) flag->store(true);
            }
            return true;
        }};

    // The release key is the public half of the fixture's signer, so whatever publish signs is
    // accepted. A new shared service that install_runtime looks up would have to be managed here
    // too.
    void SetUp() override {
        register_settings(app);
        app.manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()}));
        app.manage(maintenance);
        app.manage(flags);
        app.set_paths(paths);
    }

    // Serves a tar.gz of the entries and returns a signed request for it.
    RuntimeRequest publish(const std::string& version, const std::vector<TarEntry>& entries) {
        // The version becomes part of a file name, so it must be a plain name here. Tests that
        // need a bad version publish a good one and overwrite the field afterwards.
        const fs::path file = work.path() / ("pkg-" + version + ".tar.gz");
        test::make_tar_gz(file, entries);
        const std::string bytes = read_file(file);
        const std::string route = "/runtime-" + version + ".tar.gz";
        server.serve_bytes(route, bytes);
        // Digest and signature are both taken from the exact bytes served, so the request is valid
        // as returned. A test can then spoil one field and know which check refused it.
        return RuntimeRequest{version, "rel-" + version, server.url(route), sha256_hex(bytes), signer.sign(bytes)};
    }

    // The text ends up in lib/which.txt and shows which package is installed. The order of the
    // entries counts as well: index 2 is bin/node, and a test renames it by that index.
    static std::vector<TarEntry> node_package(const std::string& marker_text) {
        return {
            {.name = "./", .type = TarEntry::Type::Dir, .mode = 0755},
            {.name = "./bin/", .type = TarEntry::Type::Dir, .mode = 0755},
            {.name = "./bin/node", .data = kNodeScript, .mode = 0755},
            {.name = "./lib/which.txt", .data = marker_text},
        };
    }

    fs::path node_dir() const { return data.root() / "runtime/node"; }

    std::string log() const { return read_file(paths.launcher_log_file()); }

    // Reduces the error to its text, which is enough for most assertions; kinded keeps the whole
    // error for tests that also look at its kind.
    std::expected<void, std::string> install(const std::string& platform, const RuntimeRequest& req,
                                             StopLocalDatabase stop = {}) {
        auto r = kinded(platform, req, std::move(stop));
        if (!r) return std::unexpected(r.error().text());
        return {};
    }
    Status kinded(const std::string& platform, const RuntimeRequest& req, StopLocalDatabase stop = {}) {
        return install_runtime(app, platform, req, std::move(stop));
    }
};

TEST_F(RuntimeTest, NodeRuntimeIsDownloadedProvedUnpackedAndRuns) {
    const auto req = publish("22.11.0", node_package("first"));
    auto r = install("vexlo-node", req);
    ASSERT_TRUE(r) << r.error();

    auto out = run_process((node_dir() / "bin/node").string(), {"--version"}, {}, 20000);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->code, 0);
    // The packaged script passes its arguments on to the system's Node, so equal output proves
    // that the unpacked file kept its executable mode and really ran.
    EXPECT_EQ(out->stdout_text, system_node_version());
    EXPECT_EQ(read_file(node_dir() / "lib/which.txt"), "first");

    const auto marker = read_runtime_marker(paths, node_runtime());
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->version, "22.11.0");
    EXPECT_EQ(marker->target, "linux-x64");
    EXPECT_EQ(marker->releaseId, "rel-22.11.0");
    EXPECT_FALSE(marker->installedAt.empty());
    const std::string marker_text = read_file(node_dir() / ".vexlo-runtime.json");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It pins the key order and the two-space indentation of the marker, while leaving the
    // install time free.
    EXPECT_EQ(marker_text.rfind("{\n  \"version\": \"22.11.0\",\n  \"target\": \"linux-x64\",", 0), 0u) << marker_text;

    // Nothing is left in downloads, nothing aside in runtime.
    EXPECT_FALSE(fs::exists(data.root() / "downloads/vexlo-node_22.11.0.tar.gz"));
    EXPECT_FALSE(fs::exists(data.root() / "downloads/vexlo-node_22.11.0"));
    // Counts the entries directly under runtime. One means just the node folder, with no set-aside
    // copy left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(data.root() / "runtime"), fs::directory_iterator()), 1);

    EXPECT_NE(log().find(" install_runtime vexlo-node 22.11.0\n"), std::string::npos);
    EXPECT_NE(log().find("   vexlo-node instalado\n"), std::string::npos);
    ASSERT_FALSE(events->empty());
    EXPECT_EQ(events->front().rfind("download-progress ", 0), 0u);
    EXPECT_TRUE(flags->flags.empty());  // the registration went with the body
    EXPECT_FALSE(maintenance_contains(*maintenance, "vexlo-node"));

    // A newer release replaces it; releaseId null is written as null.
    auto req2 = publish("22.12.0", node_package("second"));
    // The optional is emptied after publishing; it is covered by neither digest nor signature, so
    // the request still passes both.
    req2.releaseId.reset();
    ASSERT_TRUE(install("vexlo-node", req2));
    EXPECT_EQ(read_file(node_dir() / "lib/which.txt"), "second");
    EXPECT_NE(read_file(node_dir() / ".vexlo-runtime.json").find("\"releaseId\": null"), std::string::npos);
}

TEST_F(RuntimeTest, PackageWithoutItsProgramFailsAndThePreviousRuntimeStaysAndWorks) {
    ASSERT_TRUE(install("vexlo-node", publish("22.11.0", node_package("first"))));

    auto broken = node_package("broken");
    // Only the file name inside the archive changes, before it is packed and signed. Download,
    // digest and signature therefore succeed, and the refusal comes from the check for the
    // runtime's programs.
    broken[2].name = "./bin/nodejs";
    auto r = install("vexlo-node", publish("23.0.0", broken));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "passo install_runtime falhou: o pacote não traz bin/node");
    EXPECT_NE(log().find("   vexlo-node FALHOU: passo install_runtime falhou: o pacote não traz bin/node\n"),
              std::string::npos);

    EXPECT_EQ(read_file(node_dir() / "lib/which.txt"), "first");
    EXPECT_EQ(read_runtime_marker(paths, node_runtime())->version, "22.11.0");
    auto out = run_process((node_dir() / "bin/node").string(), {"--version"}, {}, 20000);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, system_node_version());
    // A package refused for a missing program loses both its archive and its staging folder,
    // unlike one refused during extraction, whose archive stays.
    EXPECT_FALSE(fs::exists(data.root() / "downloads/vexlo-node_23.0.0.tar.gz"));
    EXPECT_FALSE(fs::exists(data.root() / "downloads/vexlo-node_23.0.0"));
}

TEST_F(RuntimeTest, RefusalsBeforeAnythingIsInstalled) {
    // Not a runtime: answered at once, nothing logged.
    auto r = install("vexlo-edge", publish("1.0.0", node_package("x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vexlo-edge não é um runtime conhecido");
    // This holds only while no earlier install in the test has written to the log, so the unknown
    // platform has to be tried first.
    EXPECT_FALSE(fs::exists(paths.launcher_log_file()));

    // Without a signature nothing is trusted.
    auto unsigned_req = publish("22.11.0", node_package("x"));
    unsigned_req.signature.reset();
    r = install("vexlo-node", unsigned_req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("assinatura inválida: ", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(node_dir()));

    // A tampered archive fails its digest.
    auto tampered = publish("22.11.1", node_package("x"));
    // Sixty-four zeros have the length of a SHA-256 in hex but do not match the archive. The
    // signature is still the right one, so the error has to come from the digest.
    tampered.sha256 = std::string(64, '0');
    r = install("vexlo-node", tampered);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("checksum não confere", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(node_dir()));

    // A version that is not a plain folder name never becomes a path.
    for (const std::string v : {"../../escape", "a/b", "", ".hidden"}) {
        SCOPED_TRACE(v);
        auto bad = publish("22.11.2", node_package("x"));
        bad.version = v;
        r = install("vexlo-node", bad);
        ASSERT_FALSE(r);
        // The rejected version is repeated as given, so for the empty one the message simply ends
        // after the colon and space.
        EXPECT_EQ(r.error(), "passo install_runtime falhou: versão inválida: " + v);
    }
    EXPECT_FALSE(fs::exists(data.local_app_data() / "escape.tar.gz"));
    EXPECT_FALSE(fs::exists(node_dir()));

    // Cancelled before the download ends.
    auto req = publish("22.11.3", node_package("x"));
    *cancel_on_progress = true;
    // The first progress event now sets the cancel flag of this install. The switch is never
    // turned back, so a further install added below this point would be cancelled as well.
    auto cancelled = kinded("vexlo-node", req);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(), "cancelado pelo usuário");
    EXPECT_EQ(core::error_kind_name(cancelled.error().kind()), "cancelled");
    EXPECT_FALSE(fs::exists(node_dir()));
    EXPECT_TRUE(flags->flags.empty());
}

// The download stays under its staging name; what the unpacking wrote before
// the refusal is no runtime and goes with its staging folder.
TEST_F(RuntimeTest, UnsafeArchiveKeepsItsDownloadAndLeavesNoStagingFolder) {
    // The harmless entry comes first so that something is already unpacked when "../evil" is met.
    // Seen from downloads/vexlo-postgres_16.4 that name would land at downloads/evil, the path
    // checked at the end.
    auto req = publish("16.4", {{.name = "bin/initdb", .data = "x"}, {.name = "../evil", .data = "e"}});
    auto r = install("vexlo-postgres", req, [](const Paths&) -> Status { return {}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "passo extract falhou: entrada de tar recusada: ../evil");
    EXPECT_TRUE(fs::is_regular_file(data.root() / "downloads/vexlo-postgres_16.4.tar.gz"));
    EXPECT_FALSE(fs::exists(data.root() / "downloads/vexlo-postgres_16.4"));
    EXPECT_FALSE(fs::exists(data.root() / "downloads/evil"));
}

TEST_F(RuntimeTest, ASecondInstallOfTheSameRuntimeWhileOneRunsIsRefused) {
    // Entering the name by hand imitates a running install without needing a second thread. The
    // result is kept in a variable so that the entry lasts while the install below is tried.
    auto running = maintenance_enter(*maintenance, "vexlo-node");
    auto r = install("vexlo-node", publish("22.11.0", node_package("x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "já existe uma instalação de vexlo-node em andamento");
    EXPECT_FALSE(fs::exists(node_dir()));
    EXPECT_TRUE(flags->flags.empty());  // a refused install registers nothing
    // The other runtime is not held up.
    auto pg = install("vexlo-postgres", publish("16.4", {{.name = "bin/initdb", .data = "x"}}),
                      [](const Paths&) -> Status { return {}; });
    ASSERT_FALSE(pg);
    // The package has bin/initdb but no bin/pg_ctl. Getting as far as this error shows that the
    // PostgreSQL install passed the in-progress check and was downloaded and unpacked.
    EXPECT_EQ(pg.error(), "passo install_runtime falhou: o pacote não traz bin/pg_ctl");
}

// Another process on the same data folder (a command host beside the
// launcher) installing the same runtime holds its install lock.
TEST_F(RuntimeTest, AnInstallOfTheSameRuntimeInAnotherProcessIsRefused) {
    // No install has run yet in this test, so the base folders are created before the lock is
    // claimed in them.
    ASSERT_TRUE(paths.ensure_base_dirs());
    // The maintenance set of this app stays empty, so the refusal can only come from the install
    // lock. The claim is held in the variable while the install is tried.
    auto elsewhere = claim_install(paths, "vexlo-node");
    ASSERT_TRUE(elsewhere) << elsewhere.error().text();
    auto r = install("vexlo-node", publish("22.11.0", node_package("x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "já existe uma instalação de vexlo-node em andamento");
    EXPECT_FALSE(fs::exists(node_dir()));
    EXPECT_TRUE(flags->flags.empty());
}

TEST_F(RuntimeTest, ARefusedSecondInstallLeavesTheRunningOneCancellable) {
    // The first install hangs in its download until it is cancelled.
    app.manage(
        std::make_shared<DownloadTimings>(DownloadTimings{std::chrono::milliseconds(20), std::chrono::seconds(20)}));
    // The server sends 1000 of the 100000 bytes and then stalls, so the download is still open
    // while the second install is tried and the cancel is sent.
    test::HttpRoute hang;
    hang.body = std::string(100000, 'x');
    hang.stall_after_bytes = 1000;
    server.route("/hang.tar.gz", hang);
    // Digest and signature do not belong to the served body. That does not matter, because the
    // install is cancelled during the download, before either could be compared.
    const RuntimeRequest first_req{"22.11.0", std::nullopt, server.url("/hang.tar.gz"), std::string(64, '0'),
                                   signer.sign("x")};
    std::expected<void, std::string> first;
    std::thread first_thread([&] { first = install("vexlo-node", first_req); });
    // The second install must not start before the first has registered its cancel flag, or the
    // wrong one could win. The map is read under its mutex because the other thread is changing
    // it.
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lk(flags->mu);
        return flags->flags.contains("vexlo-node");
    }));

    auto second = install("vexlo-node", publish("22.12.0", node_package("second")));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "já existe uma instalação de vexlo-node em andamento");

    // The cancel button still reaches the install that runs.
    auto cancel = trigger_cancel_flag(app, "vexlo-node");
    EXPECT_TRUE(cancel) << cancel.error().text();
    // The result variable is written by the thread, so it may be read only after the join. The
    // same goes for looking at the flags without the lock.
    first_thread.join();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "cancelado pelo usuário");
    EXPECT_TRUE(flags->flags.empty());
    EXPECT_FALSE(maintenance_contains(*maintenance, "vexlo-node"));
    EXPECT_FALSE(fs::exists(node_dir()));
}

// A staged PostgreSQL runtime with all four programs.
fs::path stage_postgres(const fs::path& where, const std::string& tag) {
    // Each program file holds nothing but the tag, so reading one of them tells which staging
    // folder it came from.
    for (const char* p : {"initdb", "pg_ctl", "psql", "postgres"}) write_file(where / "bin" / p, tag);
    return where;
}

TEST_F(RuntimeTest, StagingNamesAndACancelAfterTheDownloadHasNoEffect) {
    std::vector<TarEntry> pkg;
    for (const char* p : {"initdb", "pg_ctl", "psql", "postgres"})
        pkg.push_back({.name = std::string("bin/") + p, .data = p, .mode = 0755});
    const auto req = publish("16.4", pkg);
    // Both start as false, so the test also fails if the hook is never called.
    bool staged_at_stop = false;
    bool cancel_answered = false;
    // The stop hook runs once the archive is proved and unpacked: a cancel now comes too late.
    auto stop = [&](const Paths&) -> Status {
        // At the moment of the stop the downloaded archive and the unpacked folder exist side by
        // side under names made of platform and version; both are gone once the install has
        // finished.
        staged_at_stop = fs::is_regular_file(data.root() / "downloads/vexlo-postgres_16.4.tar.gz") &&
                         fs::is_regular_file(data.root() / "downloads/vexlo-postgres_16.4/bin/pg_ctl");
        // The cancel is accepted because the install is still registered, yet the install goes on
        // to succeed.
        cancel_answered = trigger_cancel_flag(app, "vexlo-postgres").has_value();
        return {};
    };
    auto r = install("vexlo-postgres", req, stop);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(staged_at_stop);
    EXPECT_TRUE(cancel_answered);
    EXPECT_EQ(read_file(data.root() / "runtime/postgres/bin/pg_ctl"), "pg_ctl");
    EXPECT_FALSE(fs::exists(data.root() / "downloads/vexlo-postgres_16.4.tar.gz"));
    EXPECT_FALSE(fs::exists(data.root() / "downloads/vexlo-postgres_16.4"));
}

TEST_F(RuntimeTest, PostgresStopHookRunsBeforeTheOldFolderGoesAndItsFailureKeepsTheOldRuntime) {
    const fs::path pg = data.root() / "runtime/postgres";
    stage_postgres(pg, "old");

    bool old_present_at_stop = false;
    int stops = 0;
    auto ok_stop = [&](const Paths&) -> Status {
        ++stops;
        // Read inside the hook, since after the call the old files have already been replaced.
        old_present_at_stop = read_file(pg / "bin/initdb") == "old";
        return {};
    };
    auto st = install_runtime_dir(paths, postgres_runtime(), stage_postgres(work.path() / "s1", "new"), "17.2",
                                  std::nullopt, ok_stop);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(old_present_at_stop);
    EXPECT_EQ(read_file(pg / "bin/initdb"), "new");
    // The staged folder is moved into place, not copied, so the caller no longer has it after a
    // success.
    EXPECT_FALSE(fs::exists(work.path() / "s1"));

    auto failing_stop = [](const Paths&) -> Status { return fail(Error::step_failed("pg_ctl", "recusou")); };
    // The hook's own error comes back unchanged, and the program files and the marker both stay at
    // 17.2.
    st = install_runtime_dir(paths, postgres_runtime(), stage_postgres(work.path() / "s2", "newer"), "17.3",
                             std::nullopt, failing_stop);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "passo pg_ctl falhou: recusou");
    EXPECT_EQ(read_file(pg / "bin/initdb"), "new");
    EXPECT_EQ(read_runtime_marker(paths, postgres_runtime())->version, "17.2");
}

TEST_F(RuntimeTest, AFailedSwapPutsThePreviousRuntimeBack) {
    // A staged folder on another file system cannot be renamed into place.
    const fs::path shm = "/dev/shm";
    // The struct keyword is needed because stat is also the name of a function.
    struct stat a {
    }, b{};
    // Equal device numbers would mean one file system, where the rename succeeds and there is no
    // failure to test, so the test is skipped then, as it is when either folder cannot be read.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(data.local_app_data().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to stage on";
    test::TempDir elsewhere_root;
    // Borrows the unique name of a temporary folder, so that parallel runs do not meet in
    // /dev/shm.
    fs::path staged = shm / elsewhere_root.path().filename();
    write_file(staged / "bin/node", kNodeScript);

    write_file(node_dir() / "bin/node", kNodeScript);
    write_file(node_dir() / "lib/which.txt", "previous");
    auto st = install_runtime_dir(paths, node_runtime(), staged, "1.0.0", std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Io);
    EXPECT_EQ(read_file(node_dir() / "lib/which.txt"), "previous");
    // One entry means the previous runtime went back under its own name and no set-aside copy
    // remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(data.root() / "runtime"), fs::directory_iterator()), 1);

    // A swap interrupted after the old runtime went aside: the next install takes it back first.
    fs::rename(node_dir(), data.root() / "runtime/.node.previous");
    // The staged folder is still on the other file system, so this install fails too. That the old
    // runtime is back anyway shows that recovery does not depend on the new swap succeeding.
    st = install_runtime_dir(paths, node_runtime(), staged, "1.0.0", std::nullopt);
    // Cleared before the assertions, because a failing ASSERT returns from the test and would
    // leave the folder in shared memory.
    fs::remove_all(staged);
    ASSERT_FALSE(st);
    EXPECT_EQ(read_file(node_dir() / "lib/which.txt"), "previous");
    EXPECT_EQ(std::distance(fs::directory_iterator(data.root() / "runtime"), fs::directory_iterator()), 1);
}

TEST_F(RuntimeTest, ARuntimeFolderWithAProgramRunningFromItIsBusy) {
    const fs::path runtime = data.root() / "runtime";
    // What counts is where the running program's file lies: at any depth inside the runtime folder
    // it is busy. A working directory inside it is not enough, nor is a sibling such as
    // node-tools, which merely shares the first letters.
    struct Case {
        std::string name;
        const RuntimeSpec& which;
        fs::path program;  // the running copy of the fake app
        fs::path cwd;
        bool busy;
    } cases[] = {
        {"node's own program", node_runtime(), runtime / "node/bin/node", work.path(), true},
        {"a program deeper in the folder", node_runtime(), runtime / "node/lib/tools/helper", work.path(), true},
        {"a database program the stop left running", postgres_runtime(), runtime / "postgres/bin/postgres", work.path(),
         true},
        {"a sibling folder whose name starts alike", node_runtime(), runtime / "node-tools/bin/node", work.path(),
         false},
        {"a program outside working inside the folder", node_runtime(), work.path() / "outside/node", runtime / "node",
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = runtime_dir(paths, c.which);
        // Each case starts from an empty runtime folder; otherwise node-tools or another earlier
        // target would upset the count of entries further down.
        fs::remove_all(runtime);
        for (std::string_view bin : c.which.binaries) write_file(target / "bin" / bin, fmt::format("old {}", bin));
        write_file(target / "lib/which.txt", "old");
        const fs::path staged = work.path() / fmt::format("staged-{}", ++n);
        for (std::string_view bin : c.which.binaries) write_file(staged / "bin" / bin, fmt::format("new {}", bin));
        write_file(staged / "lib/which.txt", "new");
        auto no_stop = [](const Paths&) -> Status { return {}; };

        // Started after the old tree is written, because the program's path may be one of those
        // files, as with node/bin/node. Starting it earlier would let the placeholder text collide
        // with the running program.
        test::RunningFakeApp running(c.cwd, {{"FAKE_APP_PORT", "0"}}, c.program);
        auto st = install_runtime_dir(paths, c.which, staged, "2.0.0", std::nullopt, no_stop);
        if (c.busy) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().kind(), Error::Kind::Io);
            // Error 26 is ETXTBSY on Linux, reported here as an ordinary file error.
            EXPECT_EQ(st.error().text(), "erro de arquivo: Text file busy (os error 26)");
            EXPECT_EQ(read_file(target / "lib/which.txt"), "old");
            EXPECT_TRUE(fs::exists(c.program));
            // The staged folder must survive the refusal, since the retry below installs from the
            // same one.
            EXPECT_TRUE(fs::is_directory(staged));
            EXPECT_EQ(std::distance(fs::directory_iterator(runtime), fs::directory_iterator()), 1);

            // Once the program has ended the same install goes through.
            running.stop();
            st = install_runtime_dir(paths, c.which, staged, "2.0.0", std::nullopt, no_stop);
        }
        // Reached by both kinds of case: st holds the retry's result for a busy folder and the
        // first result for the others.
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(read_file(target / "lib/which.txt"), "new");
        EXPECT_EQ(read_runtime_marker(paths, c.which)->version, "2.0.0");
    }
}

TEST_F(RuntimeTest, UninstallRunsTheStopHookAndRemovesOnlyTheRuntimeFolder) {
    const fs::path pg = stage_postgres(data.root() / "runtime/postgres", "x");
    // The database files live under data, apart from the programs under runtime, and have to
    // outlive the uninstall.
    write_file(data.root() / "data/postgres/PG_VERSION", "17");
    test::TempDir outside;
    write_file(outside.path() / "keep.txt", "k");
    // Removal must delete the link itself without following it; otherwise keep.txt outside the
    // data folder would be lost.
    fs::create_directory_symlink(outside.path(), pg / "linked");

    int stops = 0;
    auto failing = [&](const Paths&) -> Status {
        ++stops;
        return fail(Error::step_failed("pg_ctl", "não parou"));
    };
    // A failed stop ends the uninstall before anything is deleted, so a server that is still
    // running keeps its programs.
    ASSERT_FALSE(uninstall_runtime(paths, postgres_runtime(), failing));
    EXPECT_TRUE(fs::exists(pg / "bin/initdb"));

    auto ok = [&](const Paths&) -> Status {
        ++stops;
        return {};
    };
    ASSERT_TRUE(uninstall_runtime(paths, postgres_runtime(), ok));
    EXPECT_FALSE(fs::exists(pg));
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "k");
    EXPECT_EQ(read_file(data.root() / "data/postgres/PG_VERSION"), "17");

    // Nothing there: still succeeds after the hook.
    ASSERT_TRUE(uninstall_runtime(paths, postgres_runtime(), ok));
    // One failing call and two successful ones make three, so the hook runs even when the folder
    // is already gone.
    EXPECT_EQ(stops, 3);
    // For Node no hook is passed, and removing a runtime that was never installed counts as
    // success.
    ASSERT_TRUE(uninstall_runtime(paths, node_runtime()));
}

TEST(RuntimeRequestJson, ReadsOptionalKeysAsAbsentAndRefusesMissingOnes) {
    auto r = runtime_request_from_json(
        Json::parse(R"({"version":"16.4","releaseId":null,"url":"http://x","sha256":"ab","extra":1})"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->version, "16.4");
    EXPECT_FALSE(r->releaseId);
    EXPECT_FALSE(r->signature);
    auto missing = runtime_request_from_json(Json::parse(R"({"version":"16.4","url":"http://x"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::Failed);
    // The message has to name the missing key, but its exact wording is left open.
    EXPECT_NE(missing.error().text().find("sha256"), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace vexlo
