// Driver jobs on a state of the test's own (the process-wide one belongs to the
// local API's tests), and driver packages downloaded for real from a loopback
// server, signed with a minisign key made here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <future>
#include <iostream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "devices/drivers.hpp"
#include "install/verify.hpp"
#include "support/archive_maker.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::devices;

using namespace vexlo::install;

using namespace vexlo::supervise;

using namespace vexlo::core;

using namespace std::chrono_literals;

// ---- package ids ----

TEST(DriverId, Validity) {
    struct Case {
        std::string package;
        std::string target;
        bool valid;
    };
    // The rows walk the limits of each part. Name, version and target may hold 64 characters and
    // not 65; a version may carry a plus sign, a target neither a dot nor an underscore. Reserved
    // Windows names are compared without regard to case and up to the first dot, so "Nul.1" and
    // "AUX.2" are refused, while "COM10", "COM0" and "console" are ordinary names.
    std::vector<Case> cases = {
        {"thermo@2.1.0", "windows-x64", true},
        {"lib@1.0.0+build.5", "windows-x64", true},
        {"A-1@RC-2", "x64", true},
        {"thermo", "windows-x64", false},
        {std::string(65, 'a') + "@1", "windows-x64", false},
        {std::string(64, 'a') + "@" + std::string(64, '1'), std::string(64, 't'), true},
        {"thermo@" + std::string(65, '1'), "windows-x64", false},
        {"thermo@1", std::string(65, 't'), false},
        {"@1.0", "windows-x64", false},
        {"thermo@", "windows-x64", false},
        {"thermo@1.0", "", false},
        {"thermo@.1", "windows-x64", false},
        {"thermo@1@2", "windows-x64", false},
        {"thermo@1.0", "win_x64", false},
        {"thermo@1.0", "win.x64", false},
        {"termômetro@1.0", "windows-x64", false},
        {"the rmo@1.0", "windows-x64", false},
        {"thermo@1/0", "windows-x64", false},
        // names that Windows would silently change as folder names
        {"thermo@1.0.", "windows-x64", false},
        {"CON@1.0", "windows-x64", false},
        {"thermo@nul", "windows-x64", false},
        {"thermo@Nul.1", "windows-x64", false},
        {"thermo@COM1", "windows-x64", false},
        {"thermo@1.0", "lpt9", false},
        {"aux@1.0", "windows-x64", false},
        {"thermo@COM10", "windows-x64", true},
        {"console@1.0", "windows-x64", true},
        {"thermo@COM0", "windows-x64", true},
        {"Lpt1@1.0", "windows-x64", false},
        {"prn@1.0", "windows-x64", false},
        {"thermo@AUX.2", "windows-x64", false},
        {"thermo@1.0", "con", false},
        {"thermo@1.0", "COM9", false},
        {"thermo@1..", "windows-x64", false},
    };
    for (const auto& c : cases) {
        // One loop body serves the whole table, so the failure message must name the pair that
        // went wrong.
        auto id = parse_driver_id(c.package, c.target);
        EXPECT_EQ(id.has_value(), c.valid) << c.package << " / " << c.target;
    }
    // The letters keep their case in the parsed parts, although reserved names are matched in
    // either case.
    auto id = parse_driver_id("Thermo@2.1.0", "Windows-x64");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->name, "Thermo");
    EXPECT_EQ(id->version, "2.1.0");
    EXPECT_EQ(id->target, "Windows-x64");
    // The path is root, "drivers", name, version, target. An invalid id gives no path at all, so a
    // caller cannot build a folder from unchecked text.
    EXPECT_EQ(driver_dir("/c", "thermo@2.1.0", "windows-x64"), fs::path("/c/drivers/thermo/2.1.0/windows-x64"));
    EXPECT_EQ(driver_dir("/c", "thermo", "windows-x64"), std::nullopt);
}

// ---- the job table ----

struct JobsFixture : ::testing::Test {
    // Members are initialised in the order they are declared: state takes its root from dir, and
    // its callback writes to calls under mu, so all three must stand before it.
    test::TempDir dir;
    std::vector<std::pair<std::string, std::string>> calls;
    std::mutex mu;
    // The address and token are fillers that these tests do not use. What matters is the root,
    // where manifests are looked for, the empty job table, and the callback that records each
    // request to fetch a package.
    LocalApiState state{"http://127.0.0.1:1", "t", dir.path(), {}, [this](const std::string& p, const std::string& t) {
                            std::lock_guard lk(mu);
                            calls.emplace_back(p, t);
                        }};
    // One fixed moment for the whole test. Jobs are aged by passing t0 plus an offset to
    // driver_job_ensure, so ten minutes pass without any waiting.
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    size_t call_count() {
        std::lock_guard lk(mu);
        return calls.size();
    }
    size_t table_size() {
        // The table is reached through with(), which hands it to the function for the length of
        // the call; only the size leaves it.
        return state.jobs.with([](DriverJobs& j) { return j.size(); });
    }
};

// The age counts from the first request, not from the latest: asking again at 599.999 s starts
// nothing and does not renew the job, which is stale at exactly 600 s.
TEST_F(JobsFixture, JobsGrowStaleAfter600Seconds) {
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "win-x64", t0), "downloading");
    EXPECT_EQ(call_count(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("x@1.0"), std::string("win-x64")));
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "win-x64", t0 + 599s + 999ms), "downloading");
    EXPECT_EQ(call_count(), 1u);
    // another target is another job
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "linux-x64", t0), "downloading");
    EXPECT_EQ(call_count(), 2u);
    // Reading "failed" uses the job up and does not run the callback, so the count stays at 2
    // here. The request one second later finds no job, starts one and brings the count to 3.
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "win-x64", t0 + 600s), "failed");
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "win-x64", t0 + 601s), "downloading");
    EXPECT_EQ(call_count(), 3u);
}

// Follows one job through both endings, on a clock that stands still at t0, so no change of answer
// here comes from age.
TEST_F(JobsFixture, FinishFailedAndSucceeded) {
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "w", t0), "downloading");
    driver_job_finish(state, "x@1.0", "w", false);
    // The failed mark is given out once and removed with that answer; the same request straight
    // after it starts a second job, hence two callbacks.
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "w", t0), "failed");
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "w", t0), "downloading");
    EXPECT_EQ(call_count(), 2u);

    // a failure reported for a package never asked for is read once too
    driver_job_finish(state, "y@1.0", "w", false);
    // Finishing a job that does not exist still stores the mark, so a failure is not lost when no
    // request came before it.
    EXPECT_EQ(driver_job_ensure(state, "y@1.0", "w", t0), "failed");

    // The restarted job of x is still in the table at this point. Success removes it rather than
    // storing a "ready" mark, and the mark of y went when it was read, so the table is empty.
    driver_job_finish(state, "x@1.0", "w", true);
    EXPECT_EQ(table_size(), 0u);
    test::write_file(dir.path() / "drivers" / "x" / "1.0" / "w" / "driver.json", "{}");
    // "ready" comes from driver.json on disk, not from the table, and asking for an installed
    // package adds no job.
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "w", t0), "ready");
    EXPECT_EQ(table_size(), 0u);
    EXPECT_TRUE(driver_manifest_present(dir.path(), "x@1.0", "w"));
    // "ready" does not consult the table: a failed mark left there stays.
    driver_job_finish(state, "x@1.0", "w", false);
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "w", t0 + 700s), "ready");
    EXPECT_EQ(table_size(), 1u);
    // a folder named driver.json is no manifest
    fs::create_directories(dir.path() / "drivers" / "z" / "1.0" / "w" / "driver.json");
    // The manifest must be a file; a folder of the same name in the right place would otherwise
    // pass for an installed package.
    EXPECT_FALSE(driver_manifest_present(dir.path(), "z@1.0", "w"));
}

TEST_F(JobsFixture, CallbackRunsOutsideTheTableLock) {
    state.on_ensure = [this](const std::string&, const std::string&) {
        // Another thread must be able to use the table while the callback runs.
        auto other = std::async(std::launch::async, [this] { return table_size(); });
        // The other thread needs the table's lock. It gets through well within 2 s unless
        // driver_job_ensure still holds that lock while it calls back.
        EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
        std::lock_guard lk(mu);
        // Only the number of calls is checked afterwards, so the recorded names are left blank.
        calls.emplace_back("", "");
    };
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "w", t0), "downloading");
    EXPECT_EQ(call_count(), 1u);
}

TEST_F(JobsFixture, CallbackThatUsesTheTableOnItsOwnThreadDoesNotDeadlock) {
    // The user interface may answer at once, on the same thread: the job fails
    // inside the callback, and the connector's next request reads that.
    state.on_ensure = [this](const std::string& package, const std::string& target) {
        driver_job_finish(state, package, target, false);
        // This nested request reads the failed mark just stored, which removes it and does not
        // call back, so the callback does not run itself again. The mark is then stored a second
        // time for the request that follows the outer one.
        EXPECT_EQ(driver_job_ensure(state, package, target, t0), "failed");
        driver_job_finish(state, package, target, false);
    };
    // The outer call still answers "downloading", although the job failed before the callback
    // returned. The next request gets "failed", and that leaves the table empty.
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "w", t0), "downloading");
    EXPECT_EQ(driver_job_ensure(state, "x@1.0", "w", t0), "failed");
    EXPECT_EQ(table_size(), 0u);
}

// ---- packages ----

struct PackageFixture : ::testing::Test {
    test::TempDataDir data;
    test::TempDir work;
    // SetUp does not create this folder: the install makes it, which lets the tests see whether a
    // refused package left anything there.
    fs::path connect = data.local_app_data() / "vexlo-connect";
    fs::path downloads = data.root() / "downloads";
    test::HttpServer http;
    test::MinisignSigner signer;
    // Progress reports are dropped. The release key is missing here because it comes from the
    // signer, so SetUp fills it in.
    DownloadHooks hooks{[](uint64_t, std::optional<uint64_t>) {}, nullptr};
    // Passed on by install() at each call, so a test may set it between two installs to make the
    // second one fail and clear it again for a third.
    FolderRename rename;  // none: the system's
    // Numbers the packages, so each publish() has its own file and address: the first is
    // /pkg0.zip, the second /pkg1.zip.
    int served = 0;

    void SetUp() override {
        // Downloads are checked against this key alone, so a package signed by another
        // MinisignSigner is refused even when its bytes are right.
        hooks.release_key = {signer.public_key()};
        fs::create_directories(downloads);
    }

    // Serves a ZIP of the entries and returns where it comes from.
    ArtifactSource publish(const std::vector<test::ZipEntry>& entries, test::HttpRoute route = {}) {
        fs::path zip = work.path() / fmt::format("pkg{}.zip", served);
        test::make_zip(zip, entries);
        std::string bytes = test::read_file(zip);
        // The number is raised here, after the file name was built from it, so pkg0.zip on disk
        // and /pkg0.zip on the server are the same package.
        std::string path = fmt::format("/pkg{}.zip", served++);
        // Only the body is filled in; chunk size and delay stay as the caller set them.
        route.body = bytes;
        http.route(path, route);
        // Digest and signature are both taken from the bytes that are served, so the source is
        // valid as returned and a test can spoil one proof at a time.
        return ArtifactSource{http.url(path), sha256_hex(bytes), signer.sign(bytes)};
    }

    Result<fs::path> install(const std::string& package, const std::string& target, const ArtifactSource& src) {
        return install_driver_package(connect, downloads, package, target, src, hooks, rename);
    }

    // Holds one folder per target. The staging folder (".tmp") and the one put aside (".old")
    // appear here too, beside the target folder, which is why the tests look for leftovers in it.
    fs::path version_dir() { return connect / "drivers" / "thermo" / "2.1.0"; }
    bool downloads_empty() { return fs::is_empty(downloads); }
};

// The "files" table in driver.json holds upper-case hex, while the digest in an ArtifactSource is
// given as sha256_hex returns it.
std::string upper_sha(const std::string& bytes) {
    std::string h = sha256_hex(bytes);
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
}

TEST_F(PackageFixture, InstallsAndDescribesThePackage) {
    // The manifest comes with a false "files" table and keys the installer does not know. The
    // first must be replaced by what was really unpacked and the others kept.
    auto src = publish({
        {"driver.json",
         R"({"name":"thermo","library":"bin/x.dll","files":{"old":"1"},"extra":{"z":1,"a":[2,{"d":0,"c":1}]}})"},
        {"bin/x.dll", "DLL BYTES"},
        {"docs/readme.txt", "read me"},
        {"empty/"},
    });
    auto r = install("thermo@2.1.0", "windows-x64", src);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, version_dir() / "windows-x64");
    // Doubled braces are fmt's way to write a single one. Keys come out sorted at each depth ("c"
    // before "d") while the array keeps its order. Neither driver.json itself nor the folder
    // empty/ is listed under "files".
    std::string want = fmt::format(R"({{
  "extra": {{
    "a": [
      2,
      {{
        "c": 1,
        "d": 0
      }}
    ],
    "z": 1
  }},
  "files": {{
    "bin/x.dll": "{}",
    "docs/readme.txt": "{}"
  }},
  "library": "bin/x.dll",
  "name": "thermo"
}})",
                                   upper_sha("DLL BYTES"), upper_sha("read me"));
    EXPECT_EQ(test::read_file(*r / "driver.json"), want);
    EXPECT_EQ(test::read_file(*r / "bin" / "x.dll"), "DLL BYTES");
    EXPECT_FALSE(fs::exists(version_dir() / "windows-x64.tmp"));
    EXPECT_TRUE(downloads_empty());
    EXPECT_TRUE(driver_manifest_present(connect, "thermo@2.1.0", "windows-x64"));
}

TEST_F(PackageFixture, NestedDriverJsonIsListedAndReinstallReplacesTheFolder) {
    auto first = publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "A"}, {"only-old.txt", "old"}});
    ASSERT_TRUE(install("thermo@2.1.0", "windows-x64", first));
    auto second = publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "A2"}, {"sub/driver.json", "{}"}});
    auto r = install("thermo@2.1.0", "windows-x64", second);
    ASSERT_TRUE(r) << r.error().text();
    // A reinstall replaces the folder as a whole. Unpacking over the old one would leave this file
    // behind, and it would then be listed as part of the new package.
    EXPECT_FALSE(fs::exists(*r / "only-old.txt"));
    EXPECT_EQ(test::read_file(*r / "a.dll"), "A2");
    auto files = collect_driver_files(*r);
    ASSERT_TRUE(files);
    // Only the driver.json at the root is left out of the listing. One in a subfolder is an
    // ordinary file with a digest of its own bytes.
    std::map<std::string, std::string> want = {{"a.dll", upper_sha("A2")}, {"sub/driver.json", upper_sha("{}")}};
    EXPECT_EQ(*files, want);
    // nothing put aside is left behind
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(version_dir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"windows-x64"});
}

TEST_F(PackageFixture, RefusedPackagesLeaveNothingBehindAndKeepTheInstalledOne) {
    auto good = publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "A"}});
    ASSERT_TRUE(install("thermo@2.1.0", "windows-x64", good));
    // Kept as the yardstick: after each refusal below, the installed manifest must still read
    // exactly like this.
    std::string installed = test::read_file(version_dir() / "windows-x64" / "driver.json");

    struct Case {
        std::vector<test::ZipEntry> entries;
        std::string want;  // the error text, or its start when it ends in "..."
    };
    // The library must match a file name exactly, letter case included. A manifest that is not
    // valid UTF-8 is reported as absent, and one with a repeated key as invalid. A missing, empty
    // or non-string "library" and a root that is not an object share one error. The last row adds
    // kMaxSmallFileBytes blanks to 19 bytes of JSON, so it exceeds the limit by 19.
    std::vector<Case> cases = {
        {{{"driver.json", R"({"library":"bin/y.dll"})"}, {"bin/x.dll", "x"}},
         "passo driver falhou: a biblioteca bin/y.dll não está no pacote"},
        {{{"driver.json", R"({"library":"BIN/X.DLL"})"}, {"bin/x.dll", "x"}},
         "passo driver falhou: a biblioteca BIN/X.DLL não está no pacote"},
        {{{"sub/driver.json", R"({"library":"a.dll"})"}, {"a.dll", "x"}},
         "passo driver falhou: o pacote não traz driver.json"},
        {{{"driver.json", "{\"library\":\"a\xff.dll\"}"}, {"a.dll", "x"}},
         "passo driver falhou: o pacote não traz driver.json"},
        {{{"driver.json", "{library}"}, {"a.dll", "x"}}, "passo driver falhou: driver.json inválido: ..."},
        {{{"driver.json", R"({"library":"a.dll","library":"a.dll"})"}, {"a.dll", "x"}},
         "passo driver falhou: driver.json inválido: ..."},
        {{{"driver.json", R"({"name":"x"})"}, {"a.dll", "x"}}, "passo driver falhou: driver.json sem \"library\""},
        {{{"driver.json", R"({"library":""})"}, {"a.dll", "x"}}, "passo driver falhou: driver.json sem \"library\""},
        {{{"driver.json", R"({"library":7})"}, {"a.dll", "x"}}, "passo driver falhou: driver.json sem \"library\""},
        {{{"driver.json", R"(["library"])"}, {"a.dll", "x"}}, "passo driver falhou: driver.json sem \"library\""},
        {{{"driver.json", R"({"library":"a.dll"})"}, {"../evil.dll", "x"}}, "..."},
        // Both names are listed as "a\uFFFD.dll": the description would hold one key twice.
        {{{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "x"}, {"b\xfe.dll", "1"}, {"b\xff.dll", "2"}},
         "passo driver falhou: dois arquivos do pacote têm o mesmo nome em UTF-8: b\uFFFD.dll"},
        {{{"driver.json", R"({"library":"a.dll"})" + std::string(kMaxSmallFileBytes, ' ')}, {"a.dll", "x"}},
         "passo driver falhou: driver.json ilegível: erro de arquivo: driver.json tem mais de 4 MB e não foi lido"},
    };
    for (const auto& c : cases) {
        // The same id as the installed package is used for each row, so a refusal that came too
        // late would show as damage to that package.
        auto r = install("thermo@2.1.0", "windows-x64", publish(c.entries));
        ASSERT_FALSE(r) << c.want;
        std::string text = r.error().text();
        // Drops the three dots and compares the start. A row that is nothing but "..." leaves an
        // empty start, which any text has: there only the refusal counts.
        if (c.want.ends_with("...")) EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << text;
        else EXPECT_EQ(text, c.want);
        EXPECT_FALSE(fs::exists(version_dir() / "windows-x64.tmp")) << c.want;
        EXPECT_TRUE(downloads_empty()) << c.want;
        EXPECT_EQ(test::read_file(version_dir() / "windows-x64" / "driver.json"), installed) << c.want;
    }
    EXPECT_FALSE(fs::exists(connect / "evil.dll"));
}

TEST_F(PackageFixture, ANameThatIsNotUtf8IsListedAsTheDescriptionReadsIt) {
    auto src = publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "A"}, {"b\xff.dll", "B"}});
    auto r = install("thermo@2.1.0", "windows-x64", src);
    ASSERT_TRUE(r) << r.error().text();
    auto doc = parse_json_strict(test::read_file(*r / "driver.json"));
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->root["files"].size(), 2u);
    // The raw byte FF is not valid UTF-8, so the listing holds U+FFFD in its place. The table is
    // keyed by the name a JSON reader sees, and the digest is still that of the file's content.
    EXPECT_EQ(doc->root["files"]["b\uFFFD.dll"], upper_sha("B"));
}

TEST_F(PackageFixture, InvalidIdDownloadsNothing) {
    auto src = publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "A"}});
    auto r = install("thermo", "windows-x64", src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "passo driver falhou: pacote ou alvo inválido: thermo / windows-x64");
    // The id is checked before the source is touched, so a bad one costs no request.
    EXPECT_EQ(http.request_count("/pkg0.zip"), 0);
    r = install("thermo@1.0", "win_x64", src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "passo driver falhou: pacote ou alvo inválido: thermo@1.0 / win_x64");
    // The same source with a valid id is fetched: one request in all.
    ASSERT_TRUE(install("thermo@2.1.0", "windows-x64", src));
    EXPECT_EQ(http.request_count("/pkg0.zip"), 1);
}

// The connector loads what lies in its folder: a folder that another account
// made or linked first (where the base folder is shared) gets no package, and
// what lies there does not count as installed.
TEST_F(PackageFixture, AConnectorFolderThatIsNotThisUsersOwnGetsNoPackage) {
    auto src = publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "A"}});
    const fs::path theirs = work.path() / "theirs";
    // A complete installed layout in the other folder. If the link or the foreign owner were
    // accepted, the manifest check below would find this driver.json and report an installed
    // package.
    const fs::path planted = theirs / "drivers" / "thermo" / "2.1.0" / "windows-x64";
    struct Case {
        const char* name;
        // Puts the foreign folder in place of connect. It runs after both trees were removed and
        // the planted one was built again, so a case does not depend on the one before it.
        std::function<void()> squat;
        // The braces stand for the path of connect, which is known only while the test runs; hence
        // fmt::runtime where the text is built.
        std::string want;
    };
    const std::vector<Case> cases{
        {"a link to another folder", [&] { fs::create_directory_symlink(theirs, connect); },
         "a pasta {} é um link simbólico"},
        {"a folder of another user",
         [&] {
             // This creates connect together with an empty drivers folder. The rename below can
             // then put the planted tree in its place, since a directory may replace an empty one.
             fs::create_directories(connect / "drivers");
             fs::permissions(connect, fs::perms::all);
             fs::rename(theirs / "drivers", connect / "drivers");
             // Comes last: the folder is filled and opened to everybody first, so the owner is the
             // one thing left to refuse it for.
             ASSERT_EQ(::chown(connect.c_str(), 65534, 65534), 0);
         },
         "a pasta {} pertence a outro usuário"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder away needs root. GTEST_SKIP would mark the whole test as skipped, the
        // link case included, so this row is passed over by hand.
        if (c.want.find("outro usuário") != std::string::npos && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root can give a folder to another user\n";
            continue;
        }
        (void)remove_tree(connect);
        (void)remove_tree(theirs);
        fs::create_directories(planted);
        test::write_file(planted / "driver.json", R"({"library":"a.dll"})");
        c.squat();
        EXPECT_FALSE(driver_manifest_present(connect, "thermo@2.1.0", "windows-x64"));
        auto r = install("thermo@2.1.0", "windows-x64", src);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "erro de arquivo: " + fmt::format(fmt::runtime(c.want), connect.string()));
        // The folder is examined before the download starts, so src is not fetched in any of the
        // cases.
        EXPECT_EQ(http.request_count("/pkg0.zip"), 0) << "nothing fetched for it";
    }
    EXPECT_FALSE(fs::exists(theirs / "drivers" / "thermo" / "2.1.0" / "windows-x64" / "a.dll"));
}

// Each source below is a copy of the good one with a single proof spoiled, so the kind of error
// shows which check refused it.
TEST_F(PackageFixture, UnprovenDownloadsAreRefused) {
    auto src = publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "A"}});
    ArtifactSource unsigned_src = src;
    unsigned_src.signature.reset();
    auto r = install("thermo@2.1.0", "windows-x64", unsigned_src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::BadSignature);

    test::MinisignSigner stranger;
    ArtifactSource foreign = src;
    // The stranger signs the very bytes that are served. The signature is therefore sound in
    // itself and fails only because its key is not the release key.
    foreign.signature = stranger.sign(test::read_file(work.path() / "pkg0.zip"));
    r = install("thermo@2.1.0", "windows-x64", foreign);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::BadSignature);

    ArtifactSource wrong_digest = src;
    // The signature stays valid here, which shows that it does not make up for a wrong digest.
    wrong_digest.sha256 = std::string(64, '0');
    r = install("thermo@2.1.0", "windows-x64", wrong_digest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::ChecksumMismatch);

    // Not even the version folder exists, so nothing was unpacked before the proofs were checked.
    EXPECT_FALSE(fs::exists(version_dir()));
    EXPECT_TRUE(downloads_empty());
}

TEST_F(PackageFixture, FailedPlacementPutsTheInstalledPackageBack) {
    ASSERT_TRUE(
        install("thermo@2.1.0", "windows-x64", publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "OLD"}})));
    // Only the move of the staging folder into place fails, as on a full disk. Moves from other
    // names go through, so the installed folder can be put aside and brought back.
    rename = [](const fs::path& from, const fs::path& to) -> std::error_code {
        if (from.filename() == "windows-x64.tmp") return std::make_error_code(std::errc::no_space_on_device);
        // fs::rename without an error code throws when it fails; the comma drops its missing
        // result and returns an empty code, which means success.
        return fs::rename(from, to), std::error_code{};
    };
    auto r =
        install("thermo@2.1.0", "windows-x64", publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "NEW"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
    // The old content is back under its own name and no ".old" is left, so a failed update leaves
    // a usable driver.
    EXPECT_EQ(test::read_file(version_dir() / "windows-x64" / "a.dll"), "OLD");
    EXPECT_FALSE(fs::exists(version_dir() / "windows-x64.old"));
    EXPECT_TRUE(downloads_empty());

    // The staging folder left by the failed placement is cleared by the next attempt.
    rename = nullptr;
    auto again = install("thermo@2.1.0", "windows-x64",
                         publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "NEWER"}}));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(test::read_file(*again / "a.dll"), "NEWER");
    EXPECT_FALSE(fs::exists(version_dir() / "windows-x64.tmp"));
}

TEST_F(PackageFixture, ConcurrentInstallsOfOnePackageDoNotShareTheirFiles) {
    // Slow answers make the two downloads overlap: each 4000 bytes served go out in 63 pieces,
    // which takes about 0.3 s at 5 ms a piece.
    test::HttpRoute slow;
    slow.chunk_size = 64;
    slow.chunk_delay = 5ms;
    std::string big(4000, 'b');
    auto a = publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "A"}, {"pad.bin", big, true}}, slow);
    auto b = publish({{"driver.json", R"({"library":"a.dll"})"}, {"a.dll", "B"}, {"pad.bin", big, true}}, slow);
    auto fa = std::async(std::launch::async, [&] { return install("thermo@2.1.0", "windows-x64", a); });
    auto fb = std::async(std::launch::async, [&] { return install("thermo@2.1.0", "windows-x64", b); });
    auto ra = fa.get();
    auto rb = fb.get();
    ASSERT_TRUE(ra) << ra.error().text();
    ASSERT_TRUE(rb) << rb.error().text();
    std::string content = test::read_file(*ra / "a.dll");
    // Either install may be the last to place its folder, so both contents are right. Both results
    // name the same folder.
    EXPECT_TRUE(content == "A" || content == "B");
    auto files = collect_driver_files(*ra);
    ASSERT_TRUE(files);
    // The listing must agree with the content that won; a mixture of the two packages' files would
    // be the fault this test looks for.
    EXPECT_EQ(files->at("a.dll"), upper_sha(content));
    EXPECT_TRUE(downloads_empty());
}

}  // namespace
}  // namespace vexlo
