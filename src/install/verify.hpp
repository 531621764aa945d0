// Proof of every artifact the launcher downloads: its SHA-256 digest must equal
// the published one and its detached minisign signature must verify against the
// release public key. The minisign format is parsed here; libsodium does the
// Ed25519 and BLAKE2b work. Only prehashed ("ED") signatures are accepted.
// The download entry points take both digests from the bytes while they stream
// (each on a thread of its own), so an artifact is written once and never read
// back for its proof.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "install/download.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

struct ArtifactSource {
    std::string url;
    std::string sha256;
    std::optional<std::string> signature;  // full text of a minisign signature file
};

// The minisign public key (base64, 56 characters) that release artifacts must be
// signed with when no ReleaseKey is handed in: (in a build that takes test
// overrides) the environment variable VEXLO_RELEASE_PUBLIC_KEY, then the key
// built into the launcher.
std::string release_public_key();
// The key a ReleaseKey setting stands for: its own, else release_public_key().
std::string release_public_key(const ReleaseKey& setting);
inline constexpr std::string_view kDefaultReleasePublicKey = "RWQ/ohQZXHTOqJ4BKaGeyZr9BmBPD/hkra/3bpl994pGWhOfBs1eNX0P";

// 64 lowercase hex digits, computed streaming with constant memory.
[[nodiscard]] core::Result<std::string> sha256_file_hex(const fs::path& path);
// ChecksumMismatch unless expected equals the digest, ASCII letter case aside.
[[nodiscard]] core::Status verify_sha256(const fs::path& path, std::string_view expected);
// BadSignature unless signature is a valid prehashed minisign signature of the
// file by the release public key.
[[nodiscard]] core::Status verify_signature(const fs::path& path, std::string_view signature,
                                            const ReleaseKey& key = {});
// The same against a given public key (base64 text).
[[nodiscard]] core::Status verify_signature_with_key(const fs::path& path, std::string_view signature,
                                                     std::string_view public_key);

// Downloads and checks the digest, then the signature when one is given.
// Returns unsigned: true when no signature was checked. A failed check removes the file.
[[nodiscard]] core::Result<bool> download_checked(const ArtifactSource& source, const fs::path& path,
                                                  const DownloadHooks& hooks);
// Like download_checked, but an artifact without a signature is refused.
[[nodiscard]] core::Result<fs::path> download_verified(const ArtifactSource& source, const fs::path& path,
                                                       const DownloadHooks& hooks);

}  // namespace vexlo::install
