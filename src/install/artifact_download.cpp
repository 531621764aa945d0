#include "install/artifact_download.hpp"

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "install/download.hpp"
#include "install/verify.hpp"
#include "platform/file.hpp"

namespace vexlo {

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

// Moves partial onto target only while nothing is at target: a hard link
// refuses an existing name, and the partial name is then dropped. Where the
// file system has no hard links, a plain rename after a fresh check is the
// best that remains.
std::error_code move_no_replace(const fs::path& partial, const fs::path& target) {
    std::error_code ec;
    fs::create_hard_link(partial, target, ec);
    if (!ec) {
        remove_quietly(partial);
        return {};
    }
    if (ec == std::errc::file_exists) return ec;
    if (something_at(target)) return std::make_error_code(std::errc::file_exists);
    ec.clear();
    fs::rename(partial, target, ec);
    return ec;
}

}  // namespace

std::expected<ArtifactRequest, std::string> artifact_request_from_json(const Json& value) {
    return read_record_value(value, [](const JsonDoc& doc, const Json& root) {
        ObjectReader r(doc, root, "ArtifactRequest");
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

fs::path partial_path_for(const fs::path& target) {
    return target.parent_path() / ("." + fs::path(target.filename()).replace_extension("part").string());
}

std::string save_error_text(const fs::path& partial, const fs::path& target, const std::string& error) {
    remove_quietly(partial);
    return fmt::format("não foi possível salvar em {}: {}", target.string(), error);
}

namespace {

std::expected<DownloadedArtifact, std::string> save_artifact(const AppHandle& app, const ArtifactRequest& request,
                                                             CancelFlag cancel) {
    CancelRegistration registration(app, request.platform);

    if (!is_valid_app_name(request.platform))
        return std::unexpected(fmt::format("nome de aplicativo inválido: {}", request.platform));
    const std::string name = trim_unicode_whitespace(request.fileName);
    if (!is_allowed_file_name(name))
        return std::unexpected(fmt::format("nome de arquivo inválido: {}", request.fileName));
    const fs::path directory(request.directory);
    {
        std::error_code ec;
        if (!fs::is_directory(directory, ec)) return std::unexpected(fmt::format("a pasta {} não existe", request.directory));
    }

    const fs::path target = choose_free_target(directory, name);
    const fs::path partial = partial_path_for(target);

    auto paths = Paths::from_env();
    if (!paths) return std::unexpected(paths.error());

    (void)launcher_log(*paths, fmt::format("download_artifact {} -> {}", request.platform, target.string()));

    // The partial name is ours only when we create it: a file of the user's that
    // happens to carry that name is left alone.
    if (auto ec = platform::write_file(partial, {}, platform::WriteOptions{.exclusive = true}); ec)
        return std::unexpected(fmt::format("não foi possível salvar em {}: {}", target.string(), os_error_text(ec)));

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
    auto unsigned_ = download_checked(ArtifactSource{request.url, request.sha256, request.signature}, partial, hooks);
    if (!unsigned_) {
        remove_quietly(partial);
        return std::unexpected(unsigned_.error().text());
    }

    if (auto ec = move_no_replace(partial, target); ec)
        return std::unexpected(save_error_text(partial, target, os_error_text(ec)));
    guard.moved = true;

    {
        // Remembering the folder is a convenience: a settings file that cannot
        // be read is left as it is rather than replaced by the defaults.
        auto lock = settings_lock(*paths);
        if (auto settings = settings_load_for_change(*paths)) {
            settings->lastDownloadDir = request.directory;
            (void)settings_save(*settings, *paths);
        }
    }
    (void)launcher_log(*paths, fmt::format("download_artifact {} salvo em {}", request.platform, target.string()));
    DownloadedArtifact result;
    result.path = target.string();
    result.fileName = target.filename().string();
    result.signed_ = !*unsigned_;
    return result;
}

}  // namespace

std::expected<DownloadedArtifact, std::string> download_artifact(const AppHandle& app, const ArtifactRequest& request,
                                                                 CancelFlag cancel) {
    auto saved = save_artifact(app, request, std::move(cancel));
    // Every refusal and failure leaves its line, so a missing APK can be traced
    // from the launcher log; without a data directory there is no log to write.
    if (!saved) {
        if (auto paths = Paths::from_env())
            (void)launcher_log(*paths, fmt::format("download_artifact {} FALHOU: {}", request.platform, saved.error()));
    }
    return saved;
}

}  // namespace vexlo
