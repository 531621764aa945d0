/*
 * Checks file digests, detached Minisign signatures and downloads that must prove their bytes,
 * using temporary files and a test HTTP server. The base fixture makes a signer and takes its
 * public key as the release key, so a test breaks one input at a time and compares the refusal
 * text word for word. The download fixture adds a server and hooks that carry the same key, and
 * builds sources whose digest is right until a test overwrites it. An inotify watch then shows
 * that the proof comes from the arriving bytes and not from a second pass over the file.
 */
#include "install/verify.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "install/blake2b.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

using namespace vexlo;
using vexlo::test::MinisignSigner;
using vexlo::test::MinisignSignOptions;

namespace {

using namespace vexlo::install;

using namespace vexlo::core;

class VerifyTest : public ::testing::Test {
protected:
    // Returns the path so a test can write a file and use it in one expression; the same name
    // again means the same path in this test's own folder.
    fs::path file_with(const std::string& name, const std::string& bytes) {
        auto p = dir.path() / name;
        vexlo::test::write_file(p, bytes);
        return p;
    }

    vexlo::test::TempDataDir data;
    vexlo::test::TempDir dir;
    MinisignSigner signer;
    // Built from signer, so it has to stay declared after it: members are initialised in
    // declaration order.
    ReleaseKey key{signer.public_key()};  // the release key this suite's signatures are checked by
};

// Turns a result into one string, so that a failed comparison prints the verifier's own message
// and not just true or false.
std::string sig_error(const Status& st) { return st ? std::string("ok") : st.error().text(); }

TEST_F(VerifyTest, Sha256OfFileAndComparison) {
    const std::string bytes(200000, 'x');
    auto p = file_with("a.bin", bytes);
    auto hex = sha256_file_hex(p);
    ASSERT_TRUE(hex);
    EXPECT_EQ(*hex, sha256_hex(bytes));
    // An empty file is valid input and gives the standard SHA-256 of zero bytes, not an error.
    EXPECT_EQ(*sha256_file_hex(file_with("e", "")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    std::string upper = *hex;
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char; the digits of the digest pass through unchanged.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_sha256(p, *hex));
    EXPECT_TRUE(verify_sha256(p, upper));
    // Letter case is the one difference tolerated. A single space or newline around the right
    // digest is refused, and an empty expected digest counts as a mismatch, never as "nothing to
    // check".
    for (std::string bad : {*hex + " ", *hex + "\n", " " + *hex, std::string(64, '0'), std::string()}) {
        auto st = verify_sha256(p, bad);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), Error::Kind::ChecksumMismatch);
        // The message quotes the expected value exactly as given, stray white space included, and
        // the obtained one in lower case.
        EXPECT_EQ(st.error().text(), "checksum não confere (esperado " + bad + ", obtido " + *hex + ")");
    }
    // A file that cannot be read is an Io error, so callers can tell it from bytes that are wrong.
    auto missing = sha256_file_hex(dir.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
}

// Both engines give the standard digest, however the bytes are cut into chunks:
// the one picked on a machine must never change what a signature is checked against.
TEST(Blake2bStreamTest, EveryEngineGivesTheStandardDigestWhateverTheChunks) {
    // The length is no multiple of the 128-byte block: 7812 whole blocks leave 67 bytes, so the
    // final, partly filled block is covered too.
    std::string pattern(1000003, '\0');
    // A fixed formula, not random data, because the expected digest is stored below; changing the
    // length or this line means computing that digest again.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 2654435761U) >> 13);
    const struct {
        std::string bytes;
        std::string digest_hex;
    } cases[] = {
        {"",
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b14"
         "48b755d56f701afe9be2ce"},
        {"abc",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8"
         "dbf1925ab92386edd4009923"},
        {pattern,
         "d77ed086c3c85ed153fbaf6e6df36e466294378041c2c4b8414f09f58006179ad28ddd6306027f3ca5b095be18bba7276bc17"
         "3aba6f29c9377ef86ad4448c54a"},
    };
    // Whole, at the block size and one past it, and in uneven pieces larger than a block.
    const size_t chunk_sizes[] = {std::string::npos, 128, 129, 65537};
    for (const Blake2bEngine engine : {Blake2bEngine::sodium, Blake2bEngine::libcrypto}) {
        for (const auto& c : cases) {
            for (const size_t chunk : chunk_sizes) {
                Blake2bStream stream(engine);
                // The step is cut to the input size, so npos means one single update. The empty
                // input gets a step of 1, but the loop body never runs for it and final() is
                // reached without any update.
                const size_t step = std::min(chunk, std::max<size_t>(c.bytes.size(), 1));
                // The last piece may be short: 1000003 bytes in steps of 65537 make 15 full pieces
                // and one of 16948.
                for (size_t at = 0; at < c.bytes.size(); at += step)
                    stream.update(c.bytes.data() + at, std::min(step, c.bytes.size() - at));
                const Blake2b512 digest = stream.final();
                EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
                          c.digest_hex)
                    << "engine " << static_cast<int>(engine) << ", " << c.bytes.size() << " bytes in chunks of "
                    << chunk;
            }
        }
    }
}

TEST_F(VerifyTest, GoodSignatureVerifiesAlsoWithSurroundingBlankLines) {
    auto p = file_with("rel.tar.gz", "release bytes");
    const std::string sig = signer.sign_file(p);
    EXPECT_EQ(sig_error(verify_signature(p, sig, key)), "ok");
    // White space before the first line and after the last is ignored, spaces and carriage returns
    // included.
    EXPECT_EQ(sig_error(verify_signature(p, "\n\n  " + sig + "\r\n\n", key)), "ok");
    // CRLF line ends, as a file saved on Windows has them.
    std::string crlf;
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(sig_error(verify_signature(p, crlf, key)), "ok");
}

TEST_F(VerifyTest, RefusedSignaturesCarryTheVerifierText) {
    auto p = file_with("rel.bin", "release bytes");
    // A second signer with a key of its own: its signatures are well formed but do not belong to
    // the fixture's release key.
    MinisignSigner other;
    const std::string good = signer.sign_file(p);

    auto tampered_comment = good;
    // Puts a 9 in front of the timestamp and leaves the file's own signature alone. Minisign signs
    // the trusted comment as well, so this must be refused. If the signer stopped writing
    // "timestamp:", find would return npos and replace would throw.
    tampered_comment.replace(tampered_comment.find("timestamp:"), 10, "timestamp:9");

    // Same length as the signed text with one letter changed, so nothing but the content can give
    // it away.
    auto tampered_file = file_with("rel2.bin", "release bytez");

    MinisignSignOptions legacy;
    legacy.legacy = true;

    // Two families of text are kept apart: "não confere" for a signature that could be read but is
    // not accepted, "ilegível" for one that could not be parsed. The three-line case searches
    // backwards from size() - 2 to step over the closing newline, finds the end of the third line
    // and so cuts off the fourth.
    struct Case {
        std::string name;
        fs::path file;
        std::string sig;
        std::string text;
    } cases[] = {
        {"other key", p, other.sign_file(p),
         "assinatura inválida: assinatura não confere: The signature was created with a different key than the one "
         "provided"},
        {"tampered file", tampered_file, good,
         "assinatura inválida: assinatura não confere: The signature verification failed"},
        {"tampered trusted comment", p, tampered_comment,
         "assinatura inválida: assinatura não confere: The signature verification failed"},
        {"legacy", p, signer.sign_file(p, legacy),
         "assinatura inválida: assinatura não confere: Unexpected signature algorithm"},
        {"three lines", p, good.substr(0, good.rfind('\n', good.size() - 2)),
         "assinatura inválida: assinatura ilegível: Invalid encoding in minisign data"},
        {"garbage", p, "not a signature at all",
         "assinatura inválida: assinatura ilegível: Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        auto st = verify_signature(c.file, c.sig, key);
        ASSERT_FALSE(st) << c.name;
        // Both families share one error kind; just the text tells them apart.
        EXPECT_EQ(st.error().kind(), Error::Kind::BadSignature) << c.name;
        EXPECT_EQ(st.error().text(), c.text) << c.name;
    }

    // Third line without its prefix, and an unknown algorithm tag.
    auto no_prefix = good;
    // The leading newline in the search matters: "untrusted comment: " on the first line also
    // contains "trusted comment: ". The + 1 keeps that newline, and 17 is the length of the prefix
    // with its trailing space.
    no_prefix.replace(no_prefix.find("\ntrusted comment: ") + 1, 17, "trusted: ");
    EXPECT_EQ(sig_error(verify_signature(p, no_prefix, key)),
              "assinatura inválida: assinatura ilegível: Invalid encoding in minisign data");
    // Start of the second line, whose base64 begins with the algorithm tag.
    auto lines_start = good.find('\n') + 1;
    // "RUQ" is the base64 of "ED"; "Rl" would change the tag's second byte.
    std::string unknown = good;
    // Two base64 characters replace two others, so the line keeps its length and still decodes;
    // the refusal is about the algorithm and not the encoding.
    unknown.replace(lines_start, 2, "Rl");
    EXPECT_EQ(sig_error(verify_signature(p, unknown, key)),
              "assinatura inválida: assinatura ilegível: This signature algorithm is not supported by this "
              "implementation");
}

TEST_F(VerifyTest, UnusableReleaseKeyIsNamed) {
    auto p = file_with("rel.bin", "x");
    // The signature is good throughout this test, so each refusal below can come from the key
    // alone, and the text has to say so.
    const std::string sig = signer.sign_file(p);
    key = {"short"};
    EXPECT_EQ(sig_error(verify_signature(p, sig, key)),
              "assinatura inválida: chave pública inválida: Invalid encoding in minisign data");
    // Right length, wrong algorithm tag ("Ex").
    std::string bad_tag = signer.public_key();
    // The second base64 character carries bits of the first two bytes only, which are the tag; the
    // rest of the key stays as it was.
    bad_tag[1] = 'X';
    key = {bad_tag};
    EXPECT_EQ(sig_error(verify_signature(p, sig, key)),
              "assinatura inválida: chave pública inválida: This signature algorithm is not supported by this "
              "implementation");
    // Surrounding white space is trimmed from the key.
    key = {"  " + signer.public_key() + "\n"};
    EXPECT_EQ(sig_error(verify_signature(p, sig, key)), "ok");
}

// The environment belongs to the whole process. The variable is cleared first so that a value set
// by the caller cannot hide the default, and cleared last so that later tests do not inherit this
// signer's key. The setting is looked up on each call: a change between two calls shows at once.
TEST_F(VerifyTest, ReleaseKeySettingDefaultsToTheBuiltInKey) {
    ::unsetenv("VEXLO_RELEASE_PUBLIC_KEY");
    EXPECT_EQ(release_public_key(), kDefaultReleasePublicKey);
    ::setenv("VEXLO_RELEASE_PUBLIC_KEY", signer.public_key().c_str(), 1);
    EXPECT_EQ(release_public_key(), signer.public_key());
    ::unsetenv("VEXLO_RELEASE_PUBLIC_KEY");
}

// Signatures elsewhere in these tests come from the helper signer; this one compares the verifier
// with the real tool, so that helper and verifier cannot agree on a format of their own.
TEST_F(VerifyTest, SignatureMadeByTheMinisignToolVerifies) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    const auto pub = dir.path() / "k.pub";
    const auto sec = dir.path() / "k.sec";
    auto p = file_with("artifact.tar.gz", std::string(100000, 'a') + "tail");
    // -W makes a key without a password, since a prompt would stall the test. The && lets signing
    // run only once the key pair exists, and -t sets the trusted comment.
    const std::string cmd = "minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null 2>&1 && " +
                            "minisign -S -s '" + sec.string() + "' -m '" + p.string() +
                            "' -t 'release 1.2.3' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string pub_text = vexlo::test::read_file(pub);
    // The public key file starts with a comment line; the key is what follows the first newline.
    // The newline after it may stay, as the verifier trims the key.
    key = {pub_text.substr(pub_text.find('\n') + 1)};
    const std::string sig = vexlo::test::read_file(p.string() + ".minisig");
    EXPECT_EQ(sig_error(verify_signature(p, sig, key)), "ok");

    auto legacy = file_with("legacy.bin", "old style");
    // -l asks for the older format that signs the file itself instead of its hash. The key is the
    // right one, yet the format alone gets it refused.
    const std::string lcmd = "minisign -S -l -s '" + sec.string() + "' -m '" + legacy.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(lcmd.c_str()), 0);
    EXPECT_EQ(sig_error(verify_signature(legacy, vexlo::test::read_file(legacy.string() + ".minisig"), key)),
              "assinatura inválida: assinatura não confere: Unexpected signature algorithm");
}

class DownloadProofTest : public VerifyTest {
protected:
    // The base fixture's members are complete before this body runs, so key already holds the
    // signer's public key.
    DownloadProofTest() { hooks.release_key = key; }
    // Publishes the bytes and describes them with their true digest. A test that wants a wrong
    // digest overwrites the field afterwards, which leaves the served bytes untouched.
    ArtifactSource source_for(const std::string& url_path, const std::string& bytes,
                              std::optional<std::string> signature) {
        server.serve_bytes(url_path, bytes);
        return ArtifactSource{server.url(url_path), sha256_hex(bytes), std::move(signature)};
    }
    DownloadHooks hooks{[](uint64_t, std::optional<uint64_t>) {}, nullptr};
    vexlo::test::HttpServer server;
};

TEST_F(DownloadProofTest, CheckedDownloadReportsWhetherItWasSigned) {
    const std::string bytes = "apk bytes";
    const std::string sig = signer.sign(bytes);
    // Nothing here creates "dl": the download has to make the folder itself.
    const auto path = dir.path() / "dl" / "a.apk";

    // No signature, an empty one and one of white space alone all count as unsigned.
    for (std::optional<std::string> none :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \n\t ")}) {
        auto r = download_checked(source_for("/a", bytes, none), path, hooks);
        ASSERT_TRUE(r);
        // True means the file was accepted on its digest alone, without a signature; a signed
        // download yields false.
        EXPECT_TRUE(*r);
        EXPECT_EQ(vexlo::test::read_file(path), bytes);
    }
    auto r = download_checked(source_for("/a", bytes, sig), path, hooks);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(DownloadProofTest, FailedProofRemovesTheFile) {
    const std::string bytes = "release archive";
    const auto path = dir.path() / "r.tar.gz";

    auto wrong_digest = source_for("/r", bytes, signer.sign(bytes));
    // Well formed but wrong, so the refusal comes from comparing digests and not from the shape of
    // the value.
    wrong_digest.sha256 = std::string(64, 'a');
    auto r = download_checked(wrong_digest, path, hooks);
    ASSERT_FALSE(r);
    // The digest error wins over a signature that would verify.
    EXPECT_EQ(r.error().kind(), Error::Kind::ChecksumMismatch);
    EXPECT_EQ(r.error().text(),
              "checksum não confere (esperado " + std::string(64, 'a') + ", obtido " + sha256_hex(bytes) + ")");
    EXPECT_FALSE(fs::exists(path));

    MinisignSigner other;
    // The digest is right this time, which leaves the signature as the one reason to refuse.
    auto v = download_verified(source_for("/r", bytes, other.sign(bytes)), path, hooks);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(),
              "assinatura inválida: assinatura não confere: The signature was created with a different key than the "
              "one provided");
    EXPECT_FALSE(fs::exists(path));

    // The checked form accepts an artifact without a signature, but a signature that is present
    // must verify; a bad one is not treated as absent.
    auto c = download_checked(source_for("/r", bytes, other.sign(bytes)), path, hooks);
    ASSERT_FALSE(c);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(DownloadProofTest, VerifiedDownloadRequiresASignature) {
    const std::string bytes = "runtime archive";
    const auto path = dir.path() / "rt.tar.gz";
    // What the checked form lets through as unsigned is an error here, and the downloaded bytes
    // must not stay behind even though their digest is right.
    for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
        auto r = download_verified(source_for("/rt", bytes, none), path, hooks);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "assinatura inválida: artefato publicado sem assinatura: não é possível provar a origem");
        EXPECT_FALSE(fs::exists(path));
    }
    auto ok = download_verified(source_for("/rt", bytes, signer.sign(bytes)), path, hooks);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, path);
    EXPECT_EQ(vexlo::test::read_file(path), bytes);

    // Digest and signature describe good bytes, so the error must be that of the HTTP answer and
    // not of a proof.
    server.serve_status("/gone", 404);
    auto nf = download_verified(ArtifactSource{server.url("/gone"), sha256_hex(bytes), signer.sign(bytes)},
                                dir.path() / "g.bin", hooks);
    ASSERT_FALSE(nf);
    EXPECT_EQ(nf.error().text(), "passo extract falhou: download respondeu 404 Not Found");
}

// Counts the opens and reads of the files of one folder, as the kernel reports them.
class FolderWatch {
public:
    // Non-blocking, so that take() ends when the queue is empty instead of waiting for the next
    // event.
    explicit FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Throwing makes the test fail where inotify cannot be used; carrying on would leave
        // nothing to count.
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS) < 0)
            throw std::runtime_error("inotify unavailable");
    }
    ~FolderWatch() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    struct Counts {
        int opens = 0;
        int reads = 0;
    };
    // What happened to each name since the last call.
    std::map<std::string, Counts> take() {
        std::map<std::string, Counts> out;
        // Events are read in place through a pointer cast, so the buffer needs their alignment.
        alignas(inotify_event) char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            // An empty queue makes the non-blocking read return -1, which is the normal way out of
            // the loop.
            if (n <= 0) return out;
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                // Events about the folder itself carry no name and are skipped.
                if (e->len > 0) {
                    Counts& c = out[e->name];
                    if (e->mask & IN_OPEN) ++c.opens;
                    if (e->mask & IN_ACCESS) ++c.reads;
                }
                // Records vary in size: len counts the name together with its padding, so the sum
                // lands on the next header.
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

private:
    int fd_;
};

// The digests come from the bytes as they arrive: the file is opened once, to
// be written, and never read back, whatever the outcome of the proof.
TEST_F(DownloadProofTest, TheProofNeverReadsTheFileBack) {
    // Three full chunks and 17 bytes more, so the digests must be carried across chunks and take
    // in a short tail.
    std::string bytes(3 * kDownloadChunk + 17, '\0');
    // The product alone repeats every 256 bytes; the shifted part changes every 512. Byte 0 is 0
    // and byte 512 is 1, so swapped or repeated pieces change the digest.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const std::string good_sig = signer.sign(bytes);
    // Made with the right key over one byte more, so the key matches and the signature itself
    // fails.
    const std::string wrong_sig = signer.sign(bytes + "x");
    struct Case {
        std::string name;
        bool verified;  // download_verified, else download_checked
        std::optional<std::string> signature;
        bool wrong_digest;
        std::string error;  // empty: proved
    } cases[] = {
        {"checked without a signature", false, std::nullopt, false, ""},
        {"checked with a signature", false, good_sig, false, ""},
        {"verified", true, good_sig, false, ""},
        {"digest that differs", true, good_sig, true,
         "checksum não confere (esperado " + std::string(64, 'b') + ", obtido " + sha256_hex(bytes) + ")"},
        {"signature of other bytes", true, wrong_sig, false,
         "assinatura inválida: assinatura não confere: The signature verification failed"},
        {"no signature", true, std::nullopt, false,
         "assinatura inválida: artefato publicado sem assinatura: não é possível provar a origem"},
    };
    const fs::path folder = dir.path() / "watched";
    // The folder must exist before the watch is set on it, and it holds nothing but the artifact.
    fs::create_directories(folder);
    const fs::path path = folder / "artifact.bin";
    FolderWatch watch(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArtifactSource source = source_for("/big", bytes, c.signature);
        if (c.wrong_digest) source.sha256 = std::string(64, 'b');
        (void)watch.take();
        std::string error;
        if (c.verified) {
            auto r = download_verified(source, path, hooks);
            if (!r) error = r.error().text();
        } else {
            auto r = download_checked(source, path, hooks);
            // The checked form returns true exactly when the case has no signature.
            if (!r) error = r.error().text();
            else EXPECT_EQ(*r, !c.signature.has_value());
        }
        // Has to come before the content check below, which opens and reads the file itself. The
        // events of that check are thrown away by the take() at the start of the next round.
        const auto seen = watch.take();
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) EXPECT_EQ(vexlo::test::read_file(path), bytes);
        else EXPECT_FALSE(fs::exists(path));
        const auto it = seen.find("artifact.bin");
        // Guards the two counts: with no event seen at all, zero reads would prove nothing. The
        // lookup uses the final name, so the file has to be written under that name.
        ASSERT_NE(it, seen.end());
        EXPECT_EQ(it->second.opens, 1);
        EXPECT_EQ(it->second.reads, 0);
        // Each case starts without the file; removing one that a failed proof already deleted is
        // not an error.
        fs::remove(path);
    }
}

}  // namespace
