/*
 * Exercises the file side of an install: the UTC stamp used in backup names, effect_archive, which
 * zips an app folder into backups/, and effect_extract, which downloads, checks and unpacks a
 * release under downloads/. A shared fixture supplies a temporary data folder, an HTTP server and
 * a signing key. Publishing a release serves its bytes and fills ctx.artifact, so it has to happen
 * before effect_extract reads that field. Results come back in the return value, in
 * ctx.extracted_dir and ctx.archive_file, and on disk, and the tests compare these with each
 * other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "install/file_steps.hpp"
#include "support/archive_maker.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::core;

using test::read_file;
using test::TarEntry;
using test::write_file;

TEST(BackupTimeStampTest, UtcWithoutColons) {
    using namespace std::chrono;
    // sys_days turns a calendar date into a UTC time point, so the expected text does not depend
    // on the time zone of the machine.
    const sys_seconds t = sys_days{year{2026} / 3 / 1} + hours{14} + minutes{5} + seconds{9};
    EXPECT_EQ(backup_time_stamp(t), "2026-03-01T14-05-09Z");
    // Fractions are cut off, not rounded: 09.999 seconds still gives 09.
    EXPECT_EQ(backup_time_stamp(t + milliseconds{999}), "2026-03-01T14-05-09Z");
    EXPECT_EQ(backup_time_stamp(sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}),
              "1999-12-31T23-59-59Z");
}

class FileStepTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and paths reads data.root(), so data has to
    // stay above it.
    test::TempDataDir data;
    Paths paths{data.root()};
    InstallContext ctx;
    test::HttpServer server;
    test::MinisignSigner signer;
    test::TempDir work;
    // Downloaded byte counts in the order ctx.progress received them.
    std::vector<uint64_t> progress;

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on missing
        // base folders.
        ASSERT_TRUE(paths.ensure_base_dirs());
        // The context trusts the key of the same signer that publish uses, which is what lets a
        // published release pass the signature check.
        ctx.release_key = {signer.public_key()};
        ctx.paths = paths;
        ctx.cancel = std::make_shared<std::atomic<bool>>(false);
        ctx.progress = [this](uint64_t downloaded, std::optional<uint64_t>) { progress.push_back(downloaded); };
    }

    fs::path backups() const { return paths.root / "backups/vexlo-edge"; }
    fs::path downloads() const { return paths.root / "downloads"; }

    // Serves a tar.gz of the entries and points the context's artifact at it, signed.
    std::string publish(const std::string& name, const std::vector<TarEntry>& entries, bool sign = true) {
        // The file in work is just the source of the bytes; effect_extract gets them through the
        // server.
        const fs::path file = work.path() / name;
        test::make_tar_gz(file, entries);
        const std::string bytes = read_file(file);
        server.serve_bytes("/" + name, bytes);
        // Digest and signature are both taken from the exact bytes served. The whole artifact is
        // replaced, so changes a test makes to ctx.artifact must come after this call.
        ctx.artifact = ArtifactSource{server.url("/" + name), sha256_hex(bytes),
                                      sign ? std::optional<std::string>(signer.sign(bytes)) : std::nullopt};
        return bytes;
    }

    // A small release tree whose dist/main.js carries the given text, so a test can tell which
    // release was unpacked.
    static std::vector<TarEntry> release(const std::string& main_js) {
        return {
            {.name = "./", .type = TarEntry::Type::Dir, .mode = 0755},
            {.name = "./dist/", .type = TarEntry::Type::Dir, .mode = 0755},
            {.name = "./dist/main.js", .data = main_js},
            {.name = "./package.json", .data = "{}"},
        };
    }

    std::vector<std::string> backup_names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(backups())) names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting lets tests compare names by index.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FileStepTest, ArchiveNamesTheZipAfterAppFromAndStamp) {
    write_file(paths.app_dir("vexlo-edge") / "dist/main.js", "old");
    auto zip = effect_archive(ctx, "vexlo-edge", "desconhecida");
    ASSERT_TRUE(zip) << zip.error().text();
    EXPECT_EQ(zip->parent_path(), backups());
    // regex_match has to cover the whole name, so extra text before or after the pattern fails
    // too.
    EXPECT_TRUE(std::regex_match(zip->filename().string(),
                                 std::regex(R"(vexlo-edge_desconhecida_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.zip)")))
        << *zip;
    // A ZIP without entries is exactly 22 bytes long, so a larger file holds more than the closing
    // record.
    EXPECT_GT(fs::file_size(*zip), 22u);

    auto from = effect_archive(ctx, "vexlo-edge", "1.4.2");
    ASSERT_TRUE(from);
    // rfind with position 0 can match only at the start, which makes this a prefix test: 0 means
    // the name begins with the text.
    EXPECT_EQ(from->filename().string().rfind("vexlo-edge_1.4.2_", 0), 0u);
}

TEST_F(FileStepTest, ArchiveOfAnAppThatIsNotInstalled) {
    auto zip = effect_archive(ctx, "vexlo-edge", "1.0.0");
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().text(), "passo archive falhou: " + paths.app_dir("vexlo-edge").string() + " não existe");
}

// Three backups stay, and the new one is among them even when it sorts first.
TEST_F(FileStepTest, ArchivePrunesToThreeKeepingTheNewZip) {
    write_file(paths.app_dir("vexlo-edge") / "a.txt", "a");
    // With the new backup these make four ZIPs, one too many. As text "1.10.0" sorts before
    // "1.7.0" because '1' is less than '7', so pruning by name order alone would delete the backup
    // just made.
    for (const char* from : {"1.7.0", "1.8.0", "1.9.0"})
        write_file(backups() / fmt::format("vexlo-edge_{}_2026-01-01T00-00-00Z.zip", from), "old zip");
    write_file(backups() / "notes.txt", "not a backup");

    auto zip = effect_archive(ctx, "vexlo-edge", "1.10.0");
    ASSERT_TRUE(zip) << zip.error().text();
    const auto names = backup_names();
    // Three ZIPs plus notes.txt: the pruning dropped 1.7.0 and neither counted nor removed the
    // file that is not a backup.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "notes.txt");
    EXPECT_EQ(names[1], zip->filename().string());
    EXPECT_EQ(names[2], "vexlo-edge_1.8.0_2026-01-01T00-00-00Z.zip");
    EXPECT_EQ(names[3], "vexlo-edge_1.9.0_2026-01-01T00-00-00Z.zip");
}

TEST_F(FileStepTest, ExtractDownloadsProvesAndUnpacksBesideTheArchive) {
    publish("r153.tar.gz", release("v1.5.3"));
    auto dir = effect_extract(ctx, "vexlo-edge", "1.5.3");
    ASSERT_TRUE(dir) << dir.error().text();
    // The local names come from the app and version, not from the URL, which ended in r153.tar.gz.
    EXPECT_EQ(*dir, downloads() / "vexlo-edge_1.5.3");
    EXPECT_EQ(ctx.extracted_dir, downloads() / "vexlo-edge_1.5.3");
    EXPECT_EQ(ctx.archive_file, downloads() / "vexlo-edge_1.5.3.tar.gz");
    EXPECT_TRUE(fs::is_regular_file(downloads() / "vexlo-edge_1.5.3.tar.gz"));
    EXPECT_EQ(read_file(*dir / "dist/main.js"), "v1.5.3");
    EXPECT_FALSE(progress.empty());

    // Another version never shares a name; the context keeps the later extract.
    publish("r154.tar.gz", release("v1.5.4"));
    auto second = effect_extract(ctx, "vexlo-edge", "1.5.4");
    ASSERT_TRUE(second);
    EXPECT_EQ(ctx.extracted_dir, downloads() / "vexlo-edge_1.5.4");
    EXPECT_EQ(ctx.archive_file, downloads() / "vexlo-edge_1.5.4.tar.gz");
    // The second extract moves the context on but leaves the first version's folder intact.
    EXPECT_EQ(read_file(downloads() / "vexlo-edge_1.5.3/dist/main.js"), "v1.5.3");
    EXPECT_EQ(read_file(downloads() / "vexlo-edge_1.5.4/dist/main.js"), "v1.5.4");
}

TEST_F(FileStepTest, UnsignedReleaseIsRefusedBeforeAnythingIsUnpacked) {
    publish("r.tar.gz", release("v1"), /*sign=*/false);
    // A signature that is absent and one holding only white space must give the same refusal.
    for (const std::optional<std::string>& signature :
         {std::optional<std::string>{}, std::optional<std::string>{" \n"}}) {
        ctx.artifact.signature = signature;
        auto dir = effect_extract(ctx, "vexlo-edge", "1.5.3");
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().text(),
                  "assinatura inválida: artefato publicado sem assinatura: não é possível provar a origem");
        EXPECT_FALSE(fs::exists(downloads() / "vexlo-edge_1.5.3"));
        // The downloaded file may not stay behind either, and both context fields remain unset.
        EXPECT_FALSE(fs::exists(downloads() / "vexlo-edge_1.5.3.tar.gz"));
        EXPECT_FALSE(ctx.extracted_dir);
        EXPECT_FALSE(ctx.archive_file);
    }
}

TEST_F(FileStepTest, ExtractFailures) {
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        bool tamper;           // publish another digest
        std::string expected;  // error text (prefix for the digest case)
        // A download with the wrong digest is removed, while an archive that passed its checks
        // stays even though its unpacking failed.
        bool archive_kept;
    };
    const Case cases[] = {
        {"digest differs", release("v1"), true, "checksum não confere (esperado ", false},
        {"unsafe entry",
         {{.name = "./ok.txt", .data = "ok"}, {.name = "../x", .data = "evil"}},
         false,
         "passo extract falhou: entrada de tar recusada: ../x",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish("bad.tar.gz", c.entries);
        // Done after publish, which would overwrite it. The value has the length of a SHA-256
        // digest in hex and the signature still fits the bytes, so the digest is the one thing
        // that differs.
        if (c.tamper) ctx.artifact.sha256 = std::string(64, '0');
        auto dir = effect_extract(ctx, "vexlo-edge", "2.0.0");
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().text().rfind(c.expected, 0), 0u) << dir.error().text();
        EXPECT_EQ(fs::exists(downloads() / "vexlo-edge_2.0.0.tar.gz"), c.archive_kept);
        EXPECT_FALSE(fs::exists(paths.root / "x"));
        EXPECT_FALSE(ctx.extracted_dir);
    }
}

// Whatever stops the unpacking, the staging folder it was filling goes: a
// file finished before a damaged stream was noticed is whole in size and wrong
// in content, and nothing may take it for part of a release.
TEST_F(FileStepTest, AnUnpackingThatFailsLeavesNoStagingFolder) {
    const std::string payload = "PAYLOAD-" + std::string(5000, 'p');
    // The final 0 stores the data uncompressed, so the payload text can be found as it is in the
    // archive bytes.
    test::make_tar_gz(work.path() / "stored.tar.gz",
                      {{.name = "first.txt", .data = "1"}, {.name = "p.txt", .data = payload}}, 0);
    std::string damaged = read_file(work.path() / "stored.tar.gz");
    // Flips one bit of the fourth letter, turning PAYLOAD- into PAYMOAD-. The length is unchanged,
    // so the damage shows in the gzip checksum and not in the size.
    damaged[damaged.find("PAYLOAD-") + 3] ^= 0x01;
    test::make_tar_gz(work.path() / "unsafe.tar.gz",
                      {{.name = "./ok.txt", .data = "ok"}, {.name = "../x", .data = "e"}});
    struct Case {
        const char* what;
        std::string bytes;
    };
    for (const Case& c :
         {Case{"a damaged stream", damaged}, Case{"a refused entry", read_file(work.path() / "unsafe.tar.gz")}}) {
        SCOPED_TRACE(c.what);
        server.serve_bytes("/bad.tar.gz", c.bytes);
        // Digest and signature are computed over the damaged bytes too; otherwise the download
        // checks would refuse them and the unpacking would never be reached.
        ctx.artifact = ArtifactSource{server.url("/bad.tar.gz"), sha256_hex(c.bytes), signer.sign(c.bytes)};
        auto dir = effect_extract(ctx, "vexlo-edge", "2.0.0");
        ASSERT_FALSE(dir);
        EXPECT_FALSE(fs::exists(downloads() / "vexlo-edge_2.0.0"));
        EXPECT_FALSE(ctx.extracted_dir);
    }
}

// A cancel that arrives with the last bytes: the archive is removed and the
// staging folder (here holding an earlier attempt) is left as it was.
TEST_F(FileStepTest, CancelAtTheEndOfTheDownloadRemovesTheArchive) {
    const std::string bytes = publish("r.tar.gz", release("v1"));
    write_file(downloads() / "vexlo-edge_1.5.3/earlier.txt", "earlier attempt");
    // Replaces the fixture's callback. The flag is set when the count reaches the full size, so
    // the cancel comes after the last byte and not in the middle of the transfer.
    ctx.progress = [this, size = bytes.size()](uint64_t downloaded, std::optional<uint64_t>) {
        if (downloaded == size) ctx.cancel->store(true);
    };
    auto dir = effect_extract(ctx, "vexlo-edge", "1.5.3");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "cancelado pelo usuário");
    EXPECT_FALSE(fs::exists(downloads() / "vexlo-edge_1.5.3.tar.gz"));
    // The earlier file shows that the cancel was noticed before the staging folder was cleared or
    // written.
    EXPECT_EQ(read_file(downloads() / "vexlo-edge_1.5.3/earlier.txt"), "earlier attempt");
    EXPECT_FALSE(ctx.extracted_dir);
}

// The version names files under downloads/: it must be a plain folder name.
TEST_F(FileStepTest, ExtractRefusesAVersionThatIsNotAFolderName) {
    publish("r.tar.gz", release("v1"));
    auto dir = effect_extract(ctx, "vexlo-edge", "../../escape");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "passo extract falhou: versão com nome de pasta inválido: ../../escape");
    // The artifact itself is valid, so the version is the sole reason to refuse, and zero requests
    // prove the check runs before the download.
    EXPECT_EQ(server.request_count("/r.tar.gz"), 0);
}

}  // namespace
}  // namespace vexlo
