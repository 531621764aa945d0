/*
 * Turns release and runtime markers into JSON and back, and finds installed apps by reading the
 * markers in the folders under apps/. A write goes from a struct through to_json and pretty
 * printing to an atomic file write. A read goes from file text through the strict parsers, whose
 * error details the read functions drop by returning none. The walk builds on read_release_marker
 * and holds only a directory iterator, so each call resumes where the last one stopped.
 */
#include "core/markers.hpp"

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/launcher_log.hpp"

namespace vexlo::core {

namespace fs = std::filesystem;

void to_json(Json& j, const ReleaseMarker& m) {
    j = Json::object();
    j["platform"] = m.platform;
    j["version"] = m.version;
    j["releaseId"] = json_opt(m.releaseId);
    j["installedAt"] = m.installedAt;
}

void to_json(Json& j, const RuntimeMarker& m) {
    j = Json::object();
    j["version"] = m.version;
    j["target"] = m.target;
    j["releaseId"] = json_opt(m.releaseId);
    j["installedAt"] = m.installedAt;
}

Result<ReleaseMarker> release_marker_from_json(std::string_view text) {
    return read_record(text, [](const JsonDoc& doc, const Json& v) {
        ObjectReader r(doc, v, "ReleaseMarker");
        ReleaseMarker m;
        m.platform = r.req_string("platform");
        m.version = r.req_string("version");
        m.releaseId = r.opt_string("releaseId");
        m.installedAt = r.req_string("installedAt");
        return m;
    });
}

Result<RuntimeMarker> runtime_marker_from_json(std::string_view text) {
    return read_record(text, [](const JsonDoc& doc, const Json& v) {
        ObjectReader r(doc, v, "RuntimeMarker");
        RuntimeMarker m;
        m.version = r.req_string("version");
        m.target = r.req_string("target");
        m.releaseId = r.opt_string("releaseId");
        m.installedAt = r.req_string("installedAt");
        return m;
    });
}

namespace {

// An existing folder is no error for create_directories, so this serves new and existing folders
// alike; when the folder cannot be made, it returns before anything is written.
Status write_marker(const fs::path& dir, std::string_view file_name, const Json& j) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::io(ec));
    return write_file_atomic(dir / file_name, to_pretty(j));
}

}  // namespace

std::optional<ReleaseMarker> read_release_marker(const fs::path& dir) {
    auto text = read_utf8_file(dir / kReleaseMarkerFile);
    if (!text) return std::nullopt;
    auto m = release_marker_from_json(*text);
    if (!m) return std::nullopt;
    return std::move(*m);
}

Status write_release_marker(const fs::path& dir, const ReleaseMarker& marker) {
    return write_marker(dir, kReleaseMarkerFile, Json(marker));
}

Status record_release(const Paths& paths, std::string_view app, std::string_view version,
                      std::optional<std::string> release_id) {
    // Must come before app_dir, which appends the name as given: "../x" would name a folder
    // outside apps/, and write_marker would create it.
    if (auto ok = check_app_name(app); !ok) return ok;
    ReleaseMarker m{std::string(app), std::string(version), std::move(release_id), now_rfc3339()};
    return write_release_marker(paths.app_dir(app), m);
}

std::optional<RuntimeMarker> read_runtime_marker(const Paths& paths, const RuntimeSpec& runtime) {
    auto text = read_utf8_file(runtime_dir(paths, runtime) / kRuntimeMarkerFile);
    if (!text) return std::nullopt;
    auto m = runtime_marker_from_json(*text);
    if (!m) return std::nullopt;
    return std::move(*m);
}

Status write_runtime_marker(const fs::path& dir, const RuntimeMarker& marker) {
    return write_file_atomic(dir / kRuntimeMarkerFile, to_pretty(Json(marker)));
}

InstalledAppWalk::InstalledAppWalk(const Paths& paths) {
    std::error_code ec;
    it_ = fs::directory_iterator(paths.root / "apps", ec);
    // The end iterator makes the first next_installed_app call return none, so a missing apps/
    // looks the same as an empty one.
    if (ec) it_ = fs::directory_iterator();
}

std::optional<ReleaseMarker> InstalledAppWalk::next_installed_app() {
    while (it_ != fs::directory_iterator()) {
        // Copied before the increment, which moves the iterator off this entry. Advancing this
        // early lets each continue below go on to the next entry instead of meeting the same one
        // again.
        fs::path entry = it_->path();
        std::error_code ec;
        it_.increment(ec);
        if (ec) it_ = fs::directory_iterator();  // the rest of the listing does not read
        // The app-name rule is ASCII only, so it also rules out names that are not UTF-8,
        // and the dot it forbids keeps "<app>.previous" out.
        if (!is_valid_app_name(entry.filename().native())) continue;
        // A plain file with a valid app name drops out here, as no marker can be read beneath it.
        auto marker = read_release_marker(entry);
        if (!marker) continue;
        // The platform goes on to build paths, so a marker naming anything else is no app.
        if (!is_valid_app_name(marker->platform)) continue;
        return marker;
    }
    // The iterator stays at the end, so further calls keep returning none.
    return std::nullopt;
}

std::vector<ReleaseMarker> installed_app_markers(const Paths& paths) {
    std::vector<ReleaseMarker> out;
    InstalledAppWalk walk(paths);
    while (auto m = walk.next_installed_app()) out.push_back(std::move(*m));
    return out;
}

}  // namespace vexlo::core
