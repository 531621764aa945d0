/*
 * Downloads release artifacts and proves them by SHA-256 and minisign signature, and runs the same
 * checks on files already on disk. During a download each chunk goes to one digest thread, or two
 * when a signature was given, and the digests are read only after those threads have been joined.
 * The checksum is compared first, then the signature, and a failed check deletes the file. The
 * on-disk functions read the file themselves but end in the same compare_sha256 and
 * verify_prehashed. The two download entry points differ only in whether a missing signature is
 * refused.
 */
#include "install/verify.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "core/trust_overrides.hpp"
#include "install/blake2b.hpp"
#include "platform/env.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// errno is 0 when stdio failed without giving a reason; then the name of the call becomes the
// message. This relies on callers clearing errno before their first stdio call, or a stale value
// would be reported.
core::Error io_from_errno(const char* what) {
    return errno ? core::Error::io_errno(errno) : core::Error::io_message(what);
}

// The error_code overload does not throw on a failed removal, so the caller can still return the
// failure that led here.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The verifier's own descriptions of what went wrong.
constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
constexpr std::string_view kVerificationFailed = "The signature verification failed";

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// sig signs the file's digest. global_sig signs the bytes of sig followed by trusted_comment,
// which ties the comment to this one signature.
struct Signature {
    bool prehashed = false;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> sig{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_sig{};
};

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    // Decoded base64 is never longer than its text, so this size is always enough; it is cut to
    // the real length at the end.
    std::vector<unsigned char> out(text.size());
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, libsodium stops at the first character outside the alphabet and still
    // reports success. For "QUJD!" it decodes three bytes and leaves end at index 4 of 5, so this
    // comparison is what refuses the text.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::expected<PublicKey, std::string_view> decode_public_key(std::string_view text) {
    auto bin = base64_decode(text);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. With the size checked here, the
    // fixed offsets below stay in range; empty text decodes to 0 bytes and is refused too.
    if (!bin || bin->size() != 42) return std::unexpected(kInvalidEncoding);
    if ((*bin)[0] != 'E' || (*bin)[1] != 'd') return std::unexpected(kUnsupportedAlgorithm);
    PublicKey pk;
    std::copy(bin->begin() + 2, bin->begin() + 10, pk.key_id.begin());
    std::copy(bin->begin() + 10, bin->end(), pk.key.begin());
    return pk;
}

// The four lines of a signature file: untrusted comment, signature, trusted comment, global signature.
std::expected<Signature, std::string_view> decode_signature(std::string_view text) {
    std::vector<std::string_view> lines;
    // Reading stops after the fourth line, so later lines are ignored. The last line needs no
    // newline: find gives npos, substr takes the rest, and text becomes empty to end the loop.
    while (!text.empty() && lines.size() < 4) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The trusted comment is signed byte for byte, so a carriage return left over from a CRLF
        // file would make the global signature fail.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    if (lines.size() < 4) return std::unexpected(kInvalidEncoding);

    auto bin = base64_decode(trim_ascii(lines[1]));
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
    if (!bin || bin->size() != 74) return std::unexpected(kInvalidEncoding);
    Signature s;
    // The two algorithms differ only in the case of the second letter. "Ed" is still decoded here
    // and is turned down later, in verify_minisign, with its own message.
    if ((*bin)[0] == 'E' && (*bin)[1] == 'D') s.prehashed = true;
    else if ((*bin)[0] == 'E' && (*bin)[1] == 'd') s.prehashed = false;
    else return std::unexpected(kUnsupportedAlgorithm);
    std::copy(bin->begin() + 2, bin->begin() + 10, s.key_id.begin());
    std::copy(bin->begin() + 10, bin->end(), s.sig.begin());

    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) return std::unexpected(kInvalidEncoding);
    // Only the text after the prefix is kept, because the prefix is not part of the signed bytes.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));

    auto global = base64_decode(trim_ascii(lines[3]));
    if (!global || global->size() != 64) return std::unexpected(kInvalidEncoding);
    std::copy(global->begin(), global->end(), s.global_sig.begin());
    return s;
}

std::expected<void, std::string_view> verify_minisign(const PublicKey& pk, const Signature& s,
                                                      const Blake2b512& digest) {
    // Comparing ids first lets a signature made with another key be reported as such, not as a
    // general failure.
    if (pk.key_id != s.key_id) return std::unexpected(kOtherKey);
    if (!s.prehashed) return std::unexpected(kUnexpectedAlgorithm);
    // The signed message is the 64-byte BLAKE2b digest, not the file's contents.
    if (crypto_sign_verify_detached(s.sig.data(), digest.data(), digest.size(), pk.key.data()) != 0)
        return std::unexpected(kVerificationFailed);
    // The length is passed explicitly because a signature may contain zero bytes. With a 10-byte
    // comment the message is 64 + 10 = 74 bytes.
    std::string global_msg(reinterpret_cast<const char*>(s.sig.data()), s.sig.size());
    global_msg += s.trusted_comment;
    if (crypto_sign_verify_detached(s.global_sig.data(), reinterpret_cast<const unsigned char*>(global_msg.data()),
                                    global_msg.size(), pk.key.data()) != 0)
        return std::unexpected(kVerificationFailed);
    return {};
}

// Streamed so that memory stays constant whatever the size of the artifact.
core::Result<Blake2b512> blake2b512_file(const fs::path& path) {
    errno = 0;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) return core::fail(io_from_errno("fopen"));
    Blake2bStream blake;
    std::vector<unsigned char> buf(65536);
    for (;;) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        blake.update(buf.data(), n);
        // A short read means end of file or an error, and ferror tells them apart. A file of
        // exactly 131072 bytes takes two full reads and a third that returns 0.
        if (n < buf.size()) {
            if (std::ferror(f.get())) return core::fail(io_from_errno("fread"));
            break;
        }
    }
    return blake.final();
}

// A signature of nothing but whitespace counts as no signature at all.
bool is_blank(const std::optional<std::string>& s) { return !s || core::trim_unicode_whitespace(*s).empty(); }

// Folds one digest over a stream of chunks on a thread of its own, so that it
// runs beside the download instead of after it. At most kChunkLagWindow chunks
// wait: a digest that lags (its thread waiting for a core) lets the download
// run on that far, and only a full window holds the feeder back, so memory
// stays flat whatever the size.
class ChunkDigester {
public:
    using Chunk = DownloadChunk;

    explicit ChunkDigester(std::function<void(const std::vector<char>&)> update)
        : update_(std::move(update)), thread_([this] { run(); }) {}
    // Destroying a std::thread that is still joinable ends the process, so the destructor has to
    // join.
    ~ChunkDigester() { finish(); }
    ChunkDigester(const ChunkDigester&) = delete;
    ChunkDigester& operator=(const ChunkDigester&) = delete;

    // Must not be called after finish: with the thread gone nothing empties the queue, and a full
    // window would wait forever.
    void feed(Chunk chunk) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return queue_.size() < kChunkLagWindow; });
        queue_.push_back(std::move(chunk));
        cv_.notify_all();
    }
    // Waits until every chunk fed so far has been digested.
    void finish() {
        {
            std::lock_guard lk(mu_);
            // Makes a second call harmless, such as the destructor's after an explicit finish;
            // joining twice would throw.
            if (closed_) return;
            closed_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    void run() {
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
                // Closing alone does not end the loop. With three chunks queued when finish is
                // called, all three are digested before the thread returns.
                if (queue_.empty()) return;
                chunk = std::move(queue_.front());
                queue_.pop_front();
                cv_.notify_all();
            }
            // Runs without the lock, so the feeder can queue more chunks while this one is being
            // digested.
            update_(*chunk);
        }
    }

    std::function<void(const std::vector<char>&)> update_;
    std::mutex mu_;
    // Shared by the feeder waiting for room and the thread waiting for work, hence notify_all.
    std::condition_variable cv_;
    std::deque<Chunk> queue_;
    bool closed_ = false;
    // Must stay the last member: members are initialised in declaration order, and run() uses the
    // others as soon as the thread starts.
    std::thread thread_;
};

// What the proof needs of a downloaded artifact, computed from the bytes as they
// were written: the file is never read back.
struct StreamedDigests {
    std::string sha256_hex;
    std::optional<Blake2b512> blake2b;  // only when a signature is to be checked
};

core::Result<StreamedDigests> download_digested(const std::string& url, const fs::path& path,
                                                const DownloadHooks& hooks, bool with_blake2b) {
    // sha and blake are declared outside the inner scope because the workers write to them by
    // reference. They may be read only after that scope has joined both threads.
    core::Sha256 sha;
    // Made on the digest's own thread at its first chunk: the first stream of
    // a process picks its engine there while the download goes on.
    std::optional<Blake2bStream> blake;
    core::Status downloaded;
    {
        ChunkDigester sha_worker([&sha](const std::vector<char>& b) { sha.update(b.data(), b.size()); });
        std::optional<ChunkDigester> blake_worker;
        if (with_blake2b)
            blake_worker.emplace([&blake](const std::vector<char>& b) {
                if (!blake) blake.emplace();
                blake->update(b.data(), b.size());
            });
        const ChunkSink feed = [&](const DownloadChunk& chunk) {
            sha_worker.feed(chunk);
            if (blake_worker) blake_worker->feed(chunk);
        };
        downloaded = download_to_file(url, path, hooks, feed);
        // Leaving the scope waits for both digests to take in the last chunk.
    }
    if (!downloaded) return core::fail(downloaded.error());
    StreamedDigests out;
    out.sha256_hex = sha.final_hex();
    if (with_blake2b) {
        // An empty download delivers no chunk, so the stream was never made; this gives the digest
        // of zero bytes.
        if (!blake) blake.emplace();
        out.blake2b = blake->final();
    }
    return out;
}

core::Status compare_sha256(std::string_view expected, std::string actual) {
    // Hex digits match in either case, so "AB12" equals "ab12". Nothing is trimmed: a trailing
    // space changes the length and counts as a mismatch.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    bool equal = expected.size() == actual.size();
    for (size_t i = 0; equal && i < expected.size(); ++i) equal = lower(expected[i]) == lower(actual[i]);
    if (!equal) return core::fail(core::Error::checksum_mismatch(std::string(expected), std::move(actual)));
    return {};
}

// The minisign checks in their order: the key, the signature text, the file's
// prehash (from digest, which may read the file), the signatures themselves.
core::Status verify_prehashed(std::string_view signature, std::string_view public_key,
                              const std::function<core::Result<Blake2b512>()>& digest) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) return core::fail(core::Error::bad_signature("libsodium indisponível"));
    auto pk = decode_public_key(core::trim_unicode_whitespace(public_key));
    if (!pk) return core::fail(core::Error::bad_signature(fmt::format("chave pública inválida: {}", pk.error())));
    auto sig = decode_signature(core::trim_unicode_whitespace(signature));
    if (!sig) return core::fail(core::Error::bad_signature(fmt::format("assinatura ilegível: {}", sig.error())));
    // Called only once key and signature have decoded, so malformed text costs no read of a large
    // file. A read error is passed on as it is, not as a bad signature.
    auto prehash = digest();
    if (!prehash) return core::fail(prehash.error());
    auto ok = verify_minisign(*pk, *sig, *prehash);
    if (!ok) return core::fail(core::Error::bad_signature(fmt::format("assinatura não confere: {}", ok.error())));
    return {};
}

// Download, digest comparison and (when one is given) signature, with the
// digests taken while the bytes stream. Any failed check removes the file.
core::Result<bool> download_proved(const ArtifactSource& source, const fs::path& path, const DownloadHooks& hooks,
                                   bool signature_required) {
    const bool has_signature = !is_blank(source.signature);
    auto digests = download_digested(source.url, path, hooks, has_signature);
    // A failed download returns before refuse exists, so path is not removed here.
    if (!digests) return core::fail(digests.error());
    auto refuse = [&](core::Error e) -> core::Result<bool> {
        remove_quietly(path);
        return core::fail(std::move(e));
    };
    if (auto st = compare_sha256(source.sha256, std::move(digests->sha256_hex)); !st) return refuse(st.error());
    if (!has_signature) {
        if (signature_required)
            return refuse(
                core::Error::bad_signature("artefato publicado sem assinatura: não é possível provar a origem"));
        // True means accepted on the checksum alone; false, at the end, means the signature was
        // checked as well.
        return true;
    }
    // Always set here, since has_signature was also what asked for this digest.
    const Blake2b512 prehash = *digests->blake2b;
    if (auto st = verify_prehashed(*source.signature, release_public_key(hooks.release_key),
                                   [&] { return core::Result<Blake2b512>(prehash); });
        !st)
        return refuse(st.error());
    return false;
}

}  // namespace

std::string release_public_key() {
    if (auto env = core::test_override("VEXLO_RELEASE_PUBLIC_KEY")) return *env;
    return std::string(kDefaultReleasePublicKey);
}

// A key in the setting wins over both the override and the built-in default.
std::string release_public_key(const ReleaseKey& setting) { return setting.key ? *setting.key : release_public_key(); }

core::Result<std::string> sha256_file_hex(const fs::path& path) {
    errno = 0;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) return core::fail(io_from_errno("fopen"));
    // Has to come before the first read, as setvbuf is only valid on a stream not yet used.
    std::setvbuf(f.get(), nullptr, _IOFBF, 8192);
    core::Sha256 hasher;
    std::vector<char> piece(65536);
    for (;;) {
        const size_t n = std::fread(piece.data(), 1, piece.size(), f.get());
        if (n > 0) hasher.update(piece.data(), n);
        if (n < piece.size()) {
            if (std::ferror(f.get())) return core::fail(io_from_errno("fread"));
            break;
        }
    }
    return hasher.final_hex();
}

core::Status verify_sha256(const fs::path& path, std::string_view expected) {
    auto actual = sha256_file_hex(path);
    if (!actual) return core::fail(actual.error());
    return compare_sha256(expected, std::move(*actual));
}

// Unlike the download path, a failure here leaves the file in place.
core::Status verify_signature_with_key(const fs::path& path, std::string_view signature, std::string_view public_key) {
    return verify_prehashed(signature, public_key, [&] { return blake2b512_file(path); });
}

core::Status verify_signature(const fs::path& path, std::string_view signature, const ReleaseKey& key) {
    return verify_signature_with_key(path, signature, release_public_key(key));
}

// A signature that is present must still verify; only its absence is tolerated, and the result
// reports that as true.
core::Result<bool> download_checked(const ArtifactSource& source, const fs::path& path, const DownloadHooks& hooks) {
    return download_proved(source, path, hooks, false);
}

core::Result<fs::path> download_verified(const ArtifactSource& source, const fs::path& path,
                                         const DownloadHooks& hooks) {
    // With a signature required, success can only carry false, so the flag is dropped and the path
    // returned instead.
    if (auto r = download_proved(source, path, hooks, true); !r) return core::fail(r.error());
    return path;
}

}  // namespace vexlo::install
