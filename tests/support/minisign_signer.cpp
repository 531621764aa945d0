/*
 * Builds minisign key and signature texts from libsodium primitives, so that a verifier under test
 * has real signatures to check. The constructor fills the key pair and the key id once and the
 * const methods read them, so the public key and the signatures of one signer match for its whole
 * life. Binary blobs are put together in the signing methods and become text lines through
 * base64_encode.
 */
#include "support/minisign_signer.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <sodium.h>

namespace vexlo::test {

std::string base64_encode(std::string_view bytes) {
    // The encoded length counts the terminating NUL: 42 bytes of public key give 57, of which 56
    // characters stay after the resize.
    const size_t cap = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(cap, '\0');
    sodium_bin2base64(out.data(), cap, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(cap - 1);  // drop the terminating NUL
    return out;
}

MinisignSigner::MinisignSigner() {
    // A repeated sodium_init returns 1, not an error, so a test may hold several signers; it has
    // to run before the key calls below.
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
}

std::string MinisignSigner::public_key() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
    return base64_encode(raw);
}

std::string MinisignSigner::public_key_file() const {
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex(), public_key());
}

std::string MinisignSigner::key_id_hex() const {
    std::string out;
    // The id is stored little-endian, so it is printed from the last byte back; testing before
    // decrementing ends the unsigned index at 0 without wrapping.
    for (size_t i = key_id_.size(); i-- > 0;) out += fmt::format("{:02X}", key_id_[i]);
    return out;
}

std::string MinisignSigner::sign(std::string_view bytes, const MinisignSignOptions& opts) const {
    std::string message;
    if (opts.legacy) {
        message.assign(bytes);
    } else {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           nullptr, 0);
        message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk_.data());

    // The tag tells the verifier what was signed, the raw bytes or their digest; the public key
    // carries "Ed" for both.
    std::string sig_line = opts.legacy ? "Ed" : "ED";
    sig_line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    sig_line.append(reinterpret_cast<const char*>(sig), sizeof sig);

    // The global signature covers the 64 signature bytes and then the trusted comment, so changing
    // that comment breaks it, while the untrusted one is free.
    std::string global_msg(reinterpret_cast<const char*>(sig), sizeof sig);
    global_msg += opts.trusted_comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         sk_.data());

    return fmt::format("untrusted comment: {}\n{}\ntrusted comment: {}\n{}\n", opts.untrusted_comment,
                       base64_encode(sig_line), opts.trusted_comment,
                       base64_encode(std::string_view(reinterpret_cast<const char*>(global), sizeof global)));
}

std::string MinisignSigner::sign_file(const std::filesystem::path& file, const MinisignSignOptions& opts) const {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("MinisignSigner: cannot read " + file.string());
    return sign(std::string(std::istreambuf_iterator<char>(in), {}), opts);
}

}  // namespace vexlo::test
