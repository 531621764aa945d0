#include "install/artifact_download.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/launcher_log.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "install/download.hpp"
#include "install/verify.hpp"
#include "platform/file.hpp"
#include "platform/proc.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

namespace {

bool is_allowed_file_name(std::string_view name) {
    if (name.empty() || name.size() > 120 || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Something is at p; an error of the check counts as nothing.
bool something_at(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Copies the whole of from into to, through their descriptors.
std::error_code copy_contents(const platform::FileHandle& from, const platform::FileHandle& to) {
    std::vector<char> buffer(size_t{1} << 20);
    for (uint64_t offset = 0;;) {
        auto got = platform::read_at(from, buffer, offset);
        if (!got) return got.error();
        if (*got == 0) return {};
        if (auto ec = platform::write_at(to, std::string_view(buffer.data(), *got), offset)) return ec;
        offset += *got;
    }
}

// Names the written file target only while nothing is at target: a hard link
// made from the open descriptor refuses an existing name and names exactly the
// file written, whatever was done to the partial name meanwhile; the partial
// name is then dropped. Where no such link can be made (a file system without
// hard links, or the partial name taken away meanwhile), the file's bytes are
// copied, through its descriptor, into a file created new at target.
std::error_code move_no_replace(const platform::FileHandle& file, const fs::path& partial, const fs::path& target) {
    std::error_code ec = platform::link_open_file(file, target);
    if (ec == std::errc::file_exists) return ec;
    if (ec) {
        auto copy = platform::create_new_file(target);
        if (!copy) return copy.error();
        ec = copy_contents(file, *copy);
        if (!ec) ec = copy->close();
        if (ec) {
            remove_quietly(target);
            return ec;
        }
    }
    remove_quietly(partial);
    return {};
}

// "4242" of ".x.4242-0a1b2c3d4e5f.part": the run's process id, when the middle
// has the tag's form.
std::optional<uint32_t> tag_process_id(std::string_view tag) {
    const size_t dash = tag.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 10 || dash + 1 == tag.size()) return std::nullopt;
    uint64_t pid = 0;
    for (char c : tag.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<uint64_t>(c - '0');
    }
    for (char c : tag.substr(dash + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(pid);
}

}  // namespace

void VerifiedDownloads::remember(const std::string& path, std::string sha256_hex) {
    for (char& c : sha256_hex)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    std::lock_guard lock(mu_);
    digests_.insert_or_assign(path, std::move(sha256_hex));
}

std::optional<std::string> VerifiedDownloads::digest_of(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = digests_.find(path);
    if (it == digests_.end()) return std::nullopt;
    return it->second;
}

core::Result<ArtifactRequest> artifact_request_from_json(const core::Json& value) {
    return core::read_record_value(value, [](const core::JsonDoc& doc, const core::Json& root) {
        core::ObjectReader r(doc, root, "ArtifactRequest");
        ArtifactRequest req;
        req.platform = r.req_string("platform");
        req.fileName = r.req_string("fileName");
        req.directory = r.req_string("directory");
        req.url = r.req_string("url");
        req.sha256 = r.req_string("sha256");
        req.signature = r.opt_string("signature");
        return req;
    });
}

fs::path choose_free_target(const fs::path& directory, const std::string& name) {
    fs::path first = directory / name;
    if (!something_at(first)) return first;
    const size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot > 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : std::string();
    for (int n = 1; n <= 999; ++n) {
        fs::path candidate = directory / fmt::format("{}-{}{}", stem, n, ext);
        if (!something_at(candidate)) return candidate;
    }
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return directory / fmt::format("{}-{}{}", stem, secs, ext);
}

fs::path partial_path_for(const fs::path& target, std::string_view run_tag) {
    return target.parent_path() /
           ("." + fs::path(target.filename()).replace_extension(fmt::format("{}.part", run_tag)).string());
}

std::string partial_run_tag() { return fmt::format("{}-{}", platform::current_process_id(), core::random_hex(6)); }

void remove_stale_partials(const fs::path& target) {
    const std::string prefix = "." + fs::path(target.filename()).replace_extension().string() + ".";
    const std::string suffix = ".part";
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        const auto pid =
            tag_process_id(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        if (!pid || *pid == platform::current_process_id() || platform::process_running(*pid)) continue;
        remove_quietly(it->path());  // a link there goes as a link
    }
}

std::string save_error_text(const fs::path& partial, const fs::path& target, const std::string& error) {
    remove_quietly(partial);
    return fmt::format("não foi possível salvar em {}: {}", target.string(), error);
}

namespace {

core::Result<core::DownloadedArtifact> save_artifact(const core::AppHandle& app, const ArtifactRequest& request,
                                                     CancelFlag cancel) {
    CancelRegistration registration(app, request.platform);

    if (auto checked = core::check_app_name(request.platform); !checked) return std::unexpected(checked.error());
    const std::string name = core::trim_unicode_whitespace(request.fileName);
    if (!is_allowed_file_name(name))
        return core::fail_with(fmt::format("nome de arquivo inválido: {}", request.fileName));
    const fs::path directory(request.directory);
    {
        std::error_code ec;
        if (!fs::is_directory(directory, ec))
            return core::fail_with(fmt::format("a pasta {} não existe", request.directory));
    }

    const fs::path target = choose_free_target(directory, name);
    const fs::path partial = partial_path_for(target, partial_run_tag());

    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());

    (void)core::launcher_log(*paths, fmt::format("download_artifact {} -> {}", request.platform, target.string()));

    // A download killed halfway left its partial file: gone once its run is.
    remove_stale_partials(target);
    // The partial name is ours only when we create it: a file of the user's
    // (or a link of someone else's) that happens to carry that name is left alone.
    auto file = platform::create_new_file(partial);
    if (!file)
        return core::fail_with(
            fmt::format("não foi possível salvar em {}: {}", target.string(), core::os_error_text(file.error())));

    // Also when the work ends by an exception: a partial file left behind
    // would refuse every later download of the same name.
    struct PartialGuard {
        const fs::path& partial;
        bool moved = false;
        ~PartialGuard() {
            if (!moved) remove_quietly(partial);
        }
    } guard{partial};

    DownloadHooks hooks{make_progress_sink(app, request.platform), std::move(cancel)};
    hooks.into = &*file;
    hooks.timings = app.setting<DownloadTimings>();
    hooks.release_key = app.setting<ReleaseKey>();
    auto unsigned_ = download_checked(ArtifactSource{request.url, request.sha256, request.signature}, partial, hooks);
    if (!unsigned_) {
        remove_quietly(partial);
        return std::unexpected(unsigned_.error());
    }

    if (auto ec = move_no_replace(*file, partial, target); ec)
        return core::fail_with(save_error_text(partial, target, core::os_error_text(ec)));
    guard.moved = true;
    // The bytes written through this run's own descriptor matched the digest.
    if (auto verified = app.find_state<VerifiedDownloads>()) verified->remember(target.string(), request.sha256);

    {
        // Remembering the folder is a convenience: a settings file that cannot
        // be read is left as it is rather than replaced by the defaults.
        auto lock = core::settings_lock(*paths);
        if (auto settings = core::settings_load_for_change(*paths)) {
            settings->lastDownloadDir = request.directory;
            (void)core::settings_save(*settings, *paths);
        }
    }
    (void)core::launcher_log(*paths,
                             fmt::format("download_artifact {} salvo em {}", request.platform, target.string()));
    core::DownloadedArtifact result;
    result.path = target.string();
    result.fileName = target.filename().string();
    result.signed_ = !*unsigned_;
    return result;
}

}  // namespace

core::Result<core::DownloadedArtifact> download_artifact(const core::AppHandle& app, const ArtifactRequest& request,
                                                         CancelFlag cancel) {
    auto saved = save_artifact(app, request, std::move(cancel));
    // Every refusal and failure leaves its line, so a missing APK can be traced
    // from the launcher log; without a data directory there is no log to write.
    if (!saved) {
        if (auto paths = app.paths())
            (void)core::launcher_log(*paths, fmt::format("download_artifact {} FALHOU: {}", request.platform,
                                                         saved.error().text()));
    }
    return saved;
}

}  // namespace vexlo::install
