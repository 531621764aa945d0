/*
 * Downloads driver packages, installs them into one folder per name, version and target, and keeps
 * a table of pending and failed requests for them. An install fills a staging folder next to the
 * final one, writes the digest of each file into driver.json there, and then swaps folders by
 * rename, so the presence of driver.json in the final folder serves as the sign of a finished
 * install. Asking for a driver checks that sign first and the job table second; the end of a job
 * clears its entry or records a failure for the next request to report.
 */
#include "devices/drivers.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs_util.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "install/archive.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"

namespace vexlo::devices {

namespace fs = std::filesystem;

namespace {

// Spelled out instead of std::isalnum, whose answer depends on the locale and which must not be
// given a negative char.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Windows maps these names (with any extension) to devices and drops a trailing
// dot, so such a folder would not be the one asked for.
bool windows_would_change(std::string_view part) {
    if (!part.empty() && part.back() == '.') return true;
    // Only the text before the first dot counts: "nul.1.2" has base "NUL" and is refused.
    std::string base = ascii_upper(part.substr(0, part.find('.')));
    static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    for (auto d : kDevices)
        if (base == d) return true;
    if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9')
        return true;
    return false;
}

// Accepts what can stand as one folder name: 1 to 64 characters, letters, digits and those in
// extra. With no separator allowed and no leading dot, neither ".." nor a nested path gets
// through.
bool valid_part(std::string_view part, std::string_view extra) {
    if (part.empty() || part.size() > 64 || part.front() == '.') return false;
    for (char c : part)
        if (!is_alnum(c) && extra.find(c) == std::string_view::npos) return false;
    return !windows_would_change(part);
}

// "|" cannot occur in an id that parse_driver_id accepts, so two different valid pairs do not
// share a key.
std::string job_key(std::string_view package, std::string_view target) { return fmt::format("{}|{}", package, target); }

// Installs of one package in this process take turns, so they never share the
// archive file or the staging folder.
std::shared_ptr<std::mutex> install_lock_for(const std::string& key) {
    // mu guards the map alone and is held briefly; the caller locks the returned mutex for the
    // length of its install. Entries stay for the life of the process, so later callers with the
    // same key meet the same mutex.
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::lock_guard lk(mu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// Removes a file or folder tree when the object goes out of scope, unless disarmed.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path p) : path_(std::move(p)) {}
    ~RemoveOnExit() {
        if (armed_) (void)core::remove_tree(path_);
    }
    // A copy would remove the same tree a second time, or after the other object was disarmed.
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    void disarm() { armed_ = false; }

private:
    fs::path path_;
    bool armed_ = true;
};

// An empty rename means the platform's own; a caller can pass another to control how the swap
// goes.
std::error_code rename_folder(const FolderRename& rename, const fs::path& from, const fs::path& to) {
    return rename ? rename(from, to) : platform::rename_replace(from, to);
}

core::Error driver_error(std::string message) { return core::Error::step_failed("driver", std::move(message)); }

std::expected<std::string, std::error_code> sha256_upper_of_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream need not set errno when it fails to open; with errno 0 the error would read as
    // success, so ENOENT stands in.
    if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::system_category()));
    core::Sha256 h;
    std::vector<char> piece(65536);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The last read usually comes up short and sets the fail bit, yet its bytes count, so
        // gcount is used before the loop tests the stream.
        auto got = in.gcount();
        if (got > 0) h.update(piece.data(), static_cast<size_t>(got));
    }
    // Reaching the end also stops the loop; bad() singles out a real read error, so a partial
    // digest is not returned.
    if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
    return core::hex_encode(h.final_raw(), true);
}

// A name as driver.json holds it: the JSON writer replaces invalid UTF-8 with
// U+FFFD, so this is the text a reader of the file will see.
std::string listed_name(const std::string& raw) {
    if (platform::is_valid_utf8(raw)) return raw;
    return nlohmann::json::parse(nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

// Recurses through dir and adds each file to out under its path relative to root, with "/" as
// separator: "bin/x64/a.dll". It stops at the first error, and out may then be partly filled.
core::Status walk(const fs::path& dir, const fs::path& root, std::map<std::string, std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return core::fail(core::Error::io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return core::fail(core::Error::io(ec));
        const fs::path& p = it->path();
        bool is_dir = it->is_directory(ec);  // follows links
        if (ec) return core::fail(core::Error::io(ec));
        if (is_dir) {
            if (auto st = walk(p, root, out); !st) return st;
            continue;
        }
        std::string rel = p.lexically_relative(root).string();
        for (char& c : rel)
            if (c == '\\') c = '/';
        // The description at the root is rewritten with these digests, so it cannot hold its own.
        // One in a subfolder is listed like any other file.
        if (rel == "driver.json") continue;
        // Two names that differ only in bytes that are not UTF-8 would be listed
        // under one key, and the package's own description would not read.
        std::string name = listed_name(rel);
        if (out.contains(name))
            return core::fail(driver_error(fmt::format("dois arquivos do pacote têm o mesmo nome em UTF-8: {}", name)));
        auto digest = sha256_upper_of_file(p);
        if (!digest) return core::fail(core::Error::io(digest.error()));
        out.emplace(std::move(name), std::move(*digest));
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so without
    // this test a listing cut short would pass as complete.
    if (ec) return core::fail(core::Error::io(ec));
    return {};
}

}  // namespace

std::optional<DriverId> parse_driver_id(std::string_view package, std::string_view target) {
    size_t at = package.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view name = package.substr(0, at);
    std::string_view version = package.substr(at + 1);
    if (!valid_part(name, "-") || !valid_part(version, "+-.") || !valid_part(target, "-")) return std::nullopt;
    return DriverId{std::string(name), std::string(version), std::string(target)};
}

// Path building alone, no disk access. The parts are validated first, so the result stays below
// drivers_root/drivers.
std::optional<fs::path> driver_dir(const fs::path& drivers_root, std::string_view package, std::string_view target) {
    auto id = parse_driver_id(package, target);
    if (!id) return std::nullopt;
    return drivers_root / "drivers" / id->name / id->version / id->target;
}

bool driver_manifest_present(const fs::path& drivers_root, std::string_view package, std::string_view target) {
    auto dir = driver_dir(drivers_root, package, target);
    // The root must open as this user's own folder before anything in it counts; an error on the
    // way reads as not installed.
    if (!dir || !platform::open_own_dir(drivers_root)) return false;
    std::error_code ec;
    return fs::is_regular_file(*dir / "driver.json", ec);
}

// Answers "ready", "downloading" or "failed". No entry: one is created and the user interface is
// asked. A recent entry: still downloading. A failed or stale one: reported once and erased, so
// the next call begins a new job.
std::string driver_job_ensure(const supervise::LocalApiState& state, const std::string& package,
                              const std::string& target, std::chrono::steady_clock::time_point now) {
    if (driver_manifest_present(state.drivers_root, package, target)) return "ready";
    enum class Answer { Downloading, Failed, Created };
    // Lookup and change happen inside one call of with, so of two simultaneous requests one
    // creates the job and the other finds it.
    Answer answer = state.jobs.with([&](supervise::DriverJobs& jobs) {
        std::string key = job_key(package, target);
        auto it = jobs.find(key);
        if (it == jobs.end()) {
            jobs.emplace(std::move(key), now);
            return Answer::Created;
        }
        if (const auto* started = std::get_if<std::chrono::steady_clock::time_point>(&it->second)) {
            // The age is cut to whole seconds and must be below the limit: a job exactly that old
            // already counts as stale and falls through to the erase.
            if (std::chrono::duration_cast<std::chrono::seconds>(now - *started) < kDriverJobStaleAfter)
                return Answer::Downloading;
        }
        jobs.erase(it);
        return Answer::Failed;
    });
    switch (answer) {
        case Answer::Failed: return "failed";
        case Answer::Created:
            // Outside the table's lock: the callback reaches the user interface.
            if (state.on_ensure) {
                try {
                    state.on_ensure(package, target);
                } catch (...) {
                    // A failed request to the user interface shows up as a stale job.
                }
            }
            return "downloading";
        case Answer::Downloading: break;
    }
    return "downloading";
}

// Success needs no entry, because the installed driver.json answers the next request. A failure is
// stored even if no job was listed, and driver_job_ensure hands it out once.
void driver_job_finish(const supervise::LocalApiState& state, const std::string& package, const std::string& target,
                       bool succeeded) {
    std::string key = job_key(package, target);
    state.jobs.with([&](supervise::DriverJobs& jobs) {
        if (succeeded) jobs.erase(key);
        else jobs.insert_or_assign(key, supervise::DriverJobFailed{});
    });
}

// Does nothing when no local API state exists, since there is then no table to record it in.
void mark_driver_failed(const std::string& package, const std::string& target) {
    if (const supervise::LocalApiState* state = supervise::local_api_state())
        driver_job_finish(*state, package, target, false);
}

// The keys come back in sorted order and without the root driver.json; an error part way gives no
// partial list.
core::Result<std::map<std::string, std::string>> collect_driver_files(const fs::path& staging) {
    std::map<std::string, std::string> out;
    if (auto st = walk(staging, staging, out); !st) return core::fail(std::move(st.error()));
    return out;
}

// Runs in a fixed order: validate, claim the root, lock, download, unpack, check, describe, swap.
// Until the swap the installed package is untouched. On success the result is the final folder.
core::Result<fs::path> install_driver_package(const fs::path& drivers_root, const fs::path& downloads,
                                              const std::string& package, const std::string& target,
                                              const install::ArtifactSource& source,
                                              const install::DownloadHooks& hooks, const FolderRename& rename) {
    auto final_dir = driver_dir(drivers_root, package, target);
    if (!final_dir) return core::fail(driver_error(fmt::format("pacote ou alvo inválido: {} / {}", package, target)));
    if (auto claimed = core::claim_private_folder(drivers_root); !claimed) return core::fail(claimed.error());

    // Uppercase, so ids that differ only in case share a lock: on a file system that ignores case
    // they are the same folder.
    auto lock = install_lock_for(ascii_upper(job_key(package, target)));
    std::lock_guard serial(*lock);

    std::string id = package;
    for (char& c : id)
        if (c == '@') c = '_';
    fs::path archive = downloads / fmt::format("driver_{}_{}.zip", id, target);

    auto got = install::download_verified(source, archive, hooks);
    if (!got) return core::fail(got.error());
    // Set up after the download succeeded, so it covers the later steps. Being declared after the
    // lock, it removes the archive while the lock is still held.
    RemoveOnExit remove_archive(archive);

    // Both helpers sit beside the final folder, so the renames stay within one parent. A target
    // cannot contain a dot, so "x64.tmp" and "x64.old" do not clash with another target.
    fs::path staging = final_dir->parent_path() / (target + ".tmp");
    fs::path aside = final_dir->parent_path() / (target + ".old");
    (void)core::remove_tree(staging);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return core::fail(core::Error::io(ec));

    // Steps that fail from here until the package is described drop the staging folder.
    RemoveOnExit remove_staging(staging);
    if (auto st = install::extract_zip(archive, staging); !st) return core::fail(st.error());

    // A missing file passes this first test and gets the "no driver.json" text below; other read
    // errors are reported with their cause.
    auto text = core::read_small_file(staging / "driver.json");
    if (!text && text.error() != std::errc::no_such_file_or_directory)
        return core::fail(driver_error(
            fmt::format("driver.json ilegível: {}", core::file_read_error("driver.json", text.error()).text())));
    if (!text || !platform::is_valid_utf8(*text)) return core::fail(driver_error("o pacote não traz driver.json"));
    auto strict = core::parse_json_strict(*text);
    if (!strict) return core::fail(driver_error(fmt::format("driver.json inválido: {}", strict.error().text())));
    // Plain json keeps its keys in alphabetical order at every level.
    nlohmann::json manifest = strict->root;
    const nlohmann::json* lib = manifest.is_object() && manifest.contains("library") ? &manifest["library"] : nullptr;
    if (!lib || !lib->is_string() || lib->get_ref<const std::string&>().empty())
        return core::fail(driver_error("driver.json sem \"library\""));
    std::string library = lib->get<std::string>();

    auto files = collect_driver_files(staging);
    if (!files) return core::fail(files.error());
    // The match is exact, case and "/" included: a library in a subfolder must be named by its
    // path from the package root.
    if (!files->contains(library))
        return core::fail(driver_error(fmt::format("a biblioteca {} não está no pacote", library)));

    // Replaces a "files" entry the package may have brought, so the list describes what was
    // unpacked here.
    manifest["files"] = *files;
    std::string written = manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Written before the swap, so the final folder appears with its full description or not at
    // all.
    if (auto wec = platform::write_file(staging / "driver.json", written)) return core::fail(core::Error::io(wec));
    // A failure while placing leaves the staging folder for the next attempt to clear.
    remove_staging.disarm();

    // The old folder is put aside, not deleted, until the new one is in place,
    // so a failed placement leaves the installed package as it was.
    if (auto st = core::remove_tree(aside); !st) return core::fail(st.error());
    // Looks at the name itself without following a link, so a dangling link there is also put
    // aside.
    bool had_old = fs::exists(fs::symlink_status(*final_dir, ec));
    if (had_old) {
        if (auto rec = rename_folder(rename, *final_dir, aside)) return core::fail(core::Error::io(rec));
    }
    if (auto rec = rename_folder(rename, staging, *final_dir)) {
        // Puts the old package back; its own result is ignored because the first error is the one
        // worth reporting.
        if (had_old) (void)rename_folder(rename, aside, *final_dir);
        return core::fail(core::Error::io(rec));
    }
    // The new package is already in place, so a failure here is not an error; the next install
    // clears the leftover before its own swap.
    if (had_old) (void)core::remove_tree(aside);
    return *final_dir;
}

}  // namespace vexlo::devices
