#include "install/verify.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "platform/env.hpp"

namespace vexlo {

namespace {

std::mutex g_key_mu;
std::optional<std::string> g_key_override;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

InstallError io_from_errno(const char* what) {
    return errno ? InstallError::io_errno(errno) : InstallError::io_message(what);
}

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

struct Signature {
    bool prehashed = false;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> sig{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_sig{};
};

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    std::vector<unsigned char> out(text.size());
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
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
    while (!text.empty() && lines.size() < 4) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    if (lines.size() < 4) return std::unexpected(kInvalidEncoding);

    auto bin = base64_decode(trim_ascii(lines[1]));
    if (!bin || bin->size() != 74) return std::unexpected(kInvalidEncoding);
    Signature s;
    if ((*bin)[0] == 'E' && (*bin)[1] == 'D') s.prehashed = true;
    else if ((*bin)[0] == 'E' && (*bin)[1] == 'd') s.prehashed = false;
    else return std::unexpected(kUnsupportedAlgorithm);
    std::copy(bin->begin() + 2, bin->begin() + 10, s.key_id.begin());
    std::copy(bin->begin() + 10, bin->end(), s.sig.begin());

    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) return std::unexpected(kInvalidEncoding);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));

    auto global = base64_decode(trim_ascii(lines[3]));
    if (!global || global->size() != 64) return std::unexpected(kInvalidEncoding);
    std::copy(global->begin(), global->end(), s.global_sig.begin());
    return s;
}

using Blake2b512 = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

std::expected<void, std::string_view> verify_minisign(const PublicKey& pk, const Signature& s,
                                                      const Blake2b512& digest) {
    if (pk.key_id != s.key_id) return std::unexpected(kOtherKey);
    if (!s.prehashed) return std::unexpected(kUnexpectedAlgorithm);
    if (crypto_sign_verify_detached(s.sig.data(), digest.data(), digest.size(), pk.key.data()) != 0)
        return std::unexpected(kVerificationFailed);
    std::string global_msg(reinterpret_cast<const char*>(s.sig.data()), s.sig.size());
    global_msg += s.trusted_comment;
    if (crypto_sign_verify_detached(s.global_sig.data(), reinterpret_cast<const unsigned char*>(global_msg.data()),
                                    global_msg.size(), pk.key.data()) != 0)
        return std::unexpected(kVerificationFailed);
    return {};
}

// The prehash of a minisign signature, streamed so that memory stays constant
// whatever the size of the artifact.
Result<Blake2b512> blake2b512_file(const fs::path& path) {
    errno = 0;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) return fail(io_from_errno("fopen"));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(65536);
    for (;;) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        crypto_generichash_update(&state, buf.data(), n);
        if (n < buf.size()) {
            if (std::ferror(f.get())) return fail(io_from_errno("fread"));
            break;
        }
    }
    Blake2b512 digest;
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

bool is_blank(const std::optional<std::string>& s) { return !s || trim_unicode_whitespace(*s).empty(); }

}  // namespace

std::string release_public_key() {
    {
        std::lock_guard lk(g_key_mu);
        if (g_key_override) return *g_key_override;
    }
    if (auto env = platform::get_env("VEXLO_RELEASE_PUBLIC_KEY"); env && !env->empty()) return *env;
    return std::string(kDefaultReleasePublicKey);
}

void set_release_public_key(std::optional<std::string> key) {
    std::lock_guard lk(g_key_mu);
    g_key_override = std::move(key);
}

Result<std::string> sha256_file_hex(const fs::path& path) {
    errno = 0;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) return fail(io_from_errno("fopen"));
    std::setvbuf(f.get(), nullptr, _IOFBF, 8192);
    Sha256 hasher;
    std::vector<char> piece(65536);
    for (;;) {
        const size_t n = std::fread(piece.data(), 1, piece.size(), f.get());
        if (n > 0) hasher.update(piece.data(), n);
        if (n < piece.size()) {
            if (std::ferror(f.get())) return fail(io_from_errno("fread"));
            break;
        }
    }
    return hasher.final_hex();
}

Status verify_sha256(const fs::path& path, std::string_view expected) {
    auto actual = sha256_file_hex(path);
    if (!actual) return fail(actual.error());
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    bool equal = expected.size() == actual->size();
    for (size_t i = 0; equal && i < expected.size(); ++i) equal = lower(expected[i]) == lower((*actual)[i]);
    if (!equal) return fail(InstallError::checksum_mismatch(std::string(expected), std::move(*actual)));
    return {};
}

Status verify_signature_with_key(const fs::path& path, std::string_view signature, std::string_view public_key) {
    if (sodium_init() < 0) return fail(InstallError::bad_signature("libsodium indisponível"));
    auto pk = decode_public_key(trim_unicode_whitespace(public_key));
    if (!pk) return fail(InstallError::bad_signature(fmt::format("chave pública inválida: {}", pk.error())));
    auto sig = decode_signature(trim_unicode_whitespace(signature));
    if (!sig) return fail(InstallError::bad_signature(fmt::format("assinatura ilegível: {}", sig.error())));
    auto digest = blake2b512_file(path);
    if (!digest) return fail(digest.error());
    auto ok = verify_minisign(*pk, *sig, *digest);
    if (!ok) return fail(InstallError::bad_signature(fmt::format("assinatura não confere: {}", ok.error())));
    return {};
}

Status verify_signature(const fs::path& path, std::string_view signature) {
    return verify_signature_with_key(path, signature, release_public_key());
}

Result<bool> download_checked(const ArtifactSource& source, const fs::path& path, const DownloadHooks& hooks) {
    if (auto st = download_to_file(source.url, path, hooks); !st) return fail(st.error());
    if (auto st = verify_sha256(path, source.sha256); !st) {
        remove_quietly(path);
        return fail(st.error());
    }
    if (is_blank(source.signature)) return true;
    if (auto st = verify_signature(path, *source.signature); !st) {
        remove_quietly(path);
        return fail(st.error());
    }
    return false;
}

Result<fs::path> download_verified(const ArtifactSource& source, const fs::path& path, const DownloadHooks& hooks) {
    if (auto st = download_to_file(source.url, path, hooks); !st) return fail(st.error());
    if (auto st = verify_sha256(path, source.sha256); !st) {
        remove_quietly(path);
        return fail(st.error());
    }
    if (is_blank(source.signature)) {
        remove_quietly(path);
        return fail(InstallError::bad_signature("artefato publicado sem assinatura: não é possível provar a origem"));
    }
    if (auto st = verify_signature(path, *source.signature); !st) {
        remove_quietly(path);
        return fail(st.error());
    }
    return path;
}

}  // namespace vexlo
