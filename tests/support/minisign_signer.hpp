// Makes real minisign keys and signatures inside a test, so the verifier is
// exercised against the genuine format rather than a stand-in. Each signer
// holds one fresh Ed25519 key pair with a random key id for its lifetime.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexlo::test {

struct MinisignSignOptions {
    std::string untrusted_comment = "signature from minisign secret key";
    std::string trusted_comment = "timestamp:1700000000\tfile:artifact\thashed";
    // Legacy form ("Ed"): Ed25519 over the raw bytes instead of their BLAKE2b-512 digest.
    bool legacy = false;
};

class MinisignSigner {
public:
    MinisignSigner();

    // The public key as the base64 text of 56 characters (tag "Ed", key id, key).
    std::string public_key() const;
    // The public key file: untrusted comment line and the base64 line.
    std::string public_key_file() const;
    // The key id as minisign prints it (16 uppercase hex digits, little-endian).
    std::string key_id_hex() const;

    // The four-line signature file text (untrusted comment, signature, trusted
    // comment, global signature), each line ending in a line feed.
    std::string sign(std::string_view bytes, const MinisignSignOptions& opts = {}) const;
    std::string sign_file(const std::filesystem::path& file, const MinisignSignOptions& opts = {}) const;

private:
    std::array<unsigned char, 8> key_id_{};
    std::array<unsigned char, 32> pk_{};
    std::array<unsigned char, 64> sk_{};
};

// Standard base64 (with padding) as minisign writes it.
std::string base64_encode(std::string_view bytes);

}  // namespace vexlo::test
