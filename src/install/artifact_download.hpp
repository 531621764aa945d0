// Saves a published artifact (in practice an APK) into a folder the user
// picked, outside the data directory: it downloads into a partial file beside
// the final name, proves it, and gives it a name not yet in use. A file the
// user already has is never overwritten, neither by the partial file nor by
// the final move. The folder may be writable by others, so the partial file
// has a name of this run's own, is created new (never through a link) and is
// written and finally named through the descriptor it was created with.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/ui_records.hpp"
#include "install/cancel_flags.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

struct ArtifactRequest {
    std::string platform;
    std::string fileName;
    std::string directory;
    std::string url;
    std::string sha256;
    std::optional<std::string> signature;
};

// The digest each file that download_artifact saved was proven to have, by the
// path it answered. The folder the user picked may be writable by others, so a
// later use of the file (the USB install) proves the bytes it takes against
// this digest, not against the name. One per application (commands'
// register_state); it lives as long as the page that holds those paths.
class VerifiedDownloads {
public:
    void remember(const std::string& path, std::string sha256_hex);
    // The lowercase SHA-256 of the file saved at path, when this run saved one there.
    [[nodiscard]] std::optional<std::string> digest_of(const std::string& path) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> digests_;
};

// Reads the command argument `request`; the error is kind failed with the reader's text.
[[nodiscard]] core::Result<ArtifactRequest> artifact_request_from_json(const core::Json& value);

// The whole body of the command: registration, checks, download, proof, move,
// lastDownloadDir. Answers the saved file or the failure (a cancel is kind
// "cancelled"). The saved file's proven digest goes to the application's
// VerifiedDownloads, when one is registered.
[[nodiscard]] core::Result<core::DownloadedArtifact> download_artifact(const core::AppHandle& app,
                                                                       const ArtifactRequest& request,
                                                                       CancelFlag cancel);

// The target's free variant: the name itself when nothing is there, else
// stem-1.ext ... stem-999.ext, else stem-<unix seconds>.ext.
fs::path choose_free_target(const fs::path& directory, const std::string& name);

// The partial file beside target: the target with its extension replaced by
// the run's tag and "part", behind a leading dot (".x.<tag>.part" for x.apk).
// Targets never start with a dot, so the partial file can never take the name
// of a file being saved (a requested x.part too).
fs::path partial_path_for(const fs::path& target, std::string_view run_tag);

// A tag no other run shares: this process's id and random hex digits
// ("4242-0a1b2c3d4e5f"). The id tells a later run whether the file's maker lives.
std::string partial_run_tag();

// Removes the partial files of target that runs no longer alive left behind
// (a download killed halfway); those of live runs and anything else stay.
void remove_stale_partials(const fs::path& target);

// "não foi possível salvar em {}: {}" after removing the partial file.
std::string save_error_text(const fs::path& partial, const fs::path& target, const std::string& error);

}  // namespace vexlo::install
