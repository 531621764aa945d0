// What is installed is recorded beside it rather than in a central registry:
// each app folder carries .vexlo-release.json and each runtime folder
// .vexlo-runtime.json. Readers never fail (a marker that does not read counts as
// no marker); writers go through a temporary file and a rename, so a reader sees
// the old marker or the new one, never half of one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/runtime_table.hpp"

namespace vexlo::core {

inline constexpr std::string_view kReleaseMarkerFile = ".vexlo-release.json";
inline constexpr std::string_view kRuntimeMarkerFile = ".vexlo-runtime.json";

struct ReleaseMarker {
    std::string platform;
    std::string version;
    std::optional<std::string> releaseId;
    std::string installedAt;
};

struct RuntimeMarker {
    std::string version;
    std::string target;
    std::optional<std::string> releaseId;
    std::string installedAt;
};

// JSON forms, keys in field order, an absent release id as null.
void to_json(Json& j, const ReleaseMarker& m);
void to_json(Json& j, const RuntimeMarker& m);
// Strict readers; the error is kind failed, its text names the key or the record.
[[nodiscard]] Result<ReleaseMarker> release_marker_from_json(std::string_view text);
[[nodiscard]] Result<RuntimeMarker> runtime_marker_from_json(std::string_view text);

// The marker of an app folder, or none when it is missing or does not read.
std::optional<ReleaseMarker> read_release_marker(const std::filesystem::path& dir);
// Creates dir when missing and writes the marker there (pretty JSON, no final line end).
[[nodiscard]] Status write_release_marker(const std::filesystem::path& dir, const ReleaseMarker& marker);
// Records the release now in place under apps/<app>; the app name is checked first.
[[nodiscard]] Status record_release(const Paths& paths, std::string_view app, std::string_view version,
                                    std::optional<std::string> release_id);

std::optional<RuntimeMarker> read_runtime_marker(const Paths& paths, const RuntimeSpec& runtime);
// Writes .vexlo-runtime.json into a runtime folder (which must exist).
[[nodiscard]] Status write_runtime_marker(const std::filesystem::path& dir, const RuntimeMarker& marker);

// The installed-apps walk over the listing of apps/ under the data root. An entry
// counts when its name is a valid app name and its release marker reads with a
// platform that is itself a valid app name; what it yields is the marker (whose
// platform, not the folder name, is the app's id). Whether an app runs is not
// known here: callers that report it fill that in themselves.
class InstalledAppWalk {
public:
    explicit InstalledAppWalk(const Paths& paths);
    InstalledAppWalk(const InstalledAppWalk&) = delete;
    InstalledAppWalk& operator=(const InstalledAppWalk&) = delete;

    // The next installed app in listing order, or none when the listing ends
    // (at once when apps/ cannot be listed).
    std::optional<ReleaseMarker> next_installed_app();

private:
    std::filesystem::directory_iterator it_;
};

// The whole walk, in listing order; empty when apps/ cannot be listed.
std::vector<ReleaseMarker> installed_app_markers(const Paths& paths);

}  // namespace vexlo::core
