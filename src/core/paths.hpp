// Where everything the launcher keeps on disk lives. A Paths is a plain value
// resolved once when the application starts and handed to the operations that
// need the data directory (through the AppHandle or as an argument); nothing
// here keeps state between calls. Builders append components as given: callers that
// take a platform id from outside check it with is_valid_app_name first.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vexlo::core {

namespace fs = std::filesystem;

inline constexpr std::string_view kLocalAppDataMissing = "LOCALAPPDATA não está definida";

struct Paths {
    fs::path root;

    // The data directory "<local app data>/Vexlo"; the error is kind failed,
    // kLocalAppDataMissing.
    [[nodiscard]] static Result<Paths> from_env();

    fs::path app_dir(std::string_view app) const;
    fs::path env_file(std::string_view app) const;
    fs::path versions_dir(std::string_view app) const;
    fs::path previous_dir(std::string_view app) const;
    fs::path app_log(std::string_view app) const;
    fs::path runtime_bin(std::string_view dir) const;
    fs::path download_dir(std::string_view platform, std::string_view version) const;
    fs::path settings_file() const;
    fs::path launcher_log_file() const;
    // The connector's own folder beside the data directory ("<local app
    // data>/vexlo-connect"): both come from the one local app data folder the
    // start-up resolved, so the connector's files are looked for where the
    // data directory is, never in a folder the environment names later.
    fs::path connect_dir() const;

    // The folder holding the app's current release: versions/<current> when the
    // pointer names an existing folder, else the app folder itself.
    fs::path current_release_dir(std::string_view app) const;

    // Creates root itself for its owner alone (0700), narrowing one an older
    // launcher left open to others: everything under it is the shop's business.
    // A root that is a link, not a folder, or another user's folder is refused
    // (claim_private_folder): the launcher would run what that account puts there.
    [[nodiscard]] Status ensure_root() const;

    // The data directory as the launcher takes it when it starts: from_env, then
    // ensure_root, so no body ever reads or runs anything from a root that is
    // not this user's own. The error is kind failed, the text of whichever
    // failed: it is the reason every body that needs the directory answers.
    [[nodiscard]] static Result<Paths> claim_from_env();

    // Creates root (as ensure_root), then apps, backups, downloads and logs, in
    // this order; the first failure is returned.
    [[nodiscard]] Status ensure_base_dirs() const;
};

// Creates folder (and every missing folder on the way) for its owner alone, or
// takes the one there when it is a folder of this user, narrowed to its owner.
// Refused, with a text that says why: a link, anything but a folder, or a
// folder of another user (kind Io).
[[nodiscard]] Status claim_private_folder(const fs::path& folder);

// 1 to 60 characters of 0-9, a-z and "-", not starting with "-".
bool is_valid_app_name(std::string_view name);
// 1 to 64 bytes of A-Z a-z 0-9 + - . _, not starting with ".".
bool is_valid_version_folder(std::string_view name);

// Checks a platform id taken from outside: InvalidAppName when it breaks the rule.
[[nodiscard]] Status check_app_name(std::string_view name);

std::optional<std::string> read_version_pointer(const fs::path& dir, std::string_view name);
[[nodiscard]] Status write_version_pointer(const fs::path& dir, std::string_view name, std::string_view value);

// Unicode white space trimming at both ends (blank, tab, CR, LF, NBSP, ...).
std::string trim_unicode_whitespace(std::string_view s);

}  // namespace vexlo::core
