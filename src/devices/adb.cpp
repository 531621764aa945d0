/*
 * Finds an adb program, runs it as a child process and turns its text output into device records
 * or messages for the user. Each operation first searches an ordered list of folders built from
 * the environment, then starts the adb server, then runs its own command under its own time limit.
 * An install has a longer path: the APK is opened, copied and hashed into a private folder, and
 * adb sees the copy only after its digest matches the proven one. The folder rules take the system
 * as a parameter, so either system's list can be built on any host.
 */
#include "devices/adb.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/process_runner.hpp"
#include "core/sha256.hpp"
#include "devices/text_words.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/self_exe.hpp"

namespace vexlo::devices {

namespace fs = std::filesystem;

namespace {

// Lines split at LF with one CR before the LF dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into text, which must outlive them. A final LF adds no empty line, but blank
    // lines in between are kept.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// On Windows "C:adb" and "\adb" are refused: the first depends on the current folder of that
// drive, the second on the current drive.
bool is_absolute_for(AdbOs os, std::string_view p) {
    if (os == AdbOs::Linux) return !p.empty() && p.front() == '/';
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && sep(p[2])) return true;
    return p.size() >= 2 && sep(p[0]) && sep(p[1]);  // UNC and device paths
}

// Joins as plain text, adding a separator only where base has none: "C:\" and "adb" give "C:\adb".
// Separators inside part stay as written, and an empty base gives part alone, which is then
// relative.
std::string join_for(AdbOs os, std::string_view base, std::string_view part) {
    char sep = os == AdbOs::Windows ? '\\' : '/';
    std::string out(base);
    if (out.empty()) return std::string(part);
    bool ends_sep = out.back() == '/' || (os == AdbOs::Windows && out.back() == '\\');
    if (!ends_sep) out += sep;
    out += part;
    return out;
}

// PATH split as the system does: ";" with double quotes removed on Windows
// (a ";" inside quotes does not split), ":" here.
std::vector<std::string> split_path_list(AdbOs os, std::string_view value) {
    // Empty entries are kept, so "/a::/b" gives "/a", "" and "/b"; the caller drops the empty one
    // with its test for absolute paths.
    std::vector<std::string> out;
    std::string cur;
    if (os == AdbOs::Linux) {
        for (char c : value) {
            if (c == ':') {
                out.push_back(std::move(cur));
                // A moved-from string has unspecified content, so it is emptied before the next
                // entry is gathered.
                cur.clear();
            } else {
                cur += c;
            }
        }
        out.push_back(std::move(cur));
        return out;
    }
    bool quoted = false;
    for (char c : value) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last entry has no separator after it. An unclosed quote makes the rest of the value one
    // entry.
    out.push_back(std::move(cur));
    return out;
}

}  // namespace

std::string_view adb_file_name(AdbOs os) { return os == AdbOs::Windows ? "adb.exe" : "adb"; }

std::vector<std::string> adb_candidate_folders(AdbOs os, const AdbEnvironment& env) {
    // A folder from an empty or relative value would be looked up in the
    // working folder, where anyone who can write there could plant an adb.
    auto usable = [os](const std::optional<std::string>& v) { return v && is_absolute_for(os, *v); };
    // The order is the priority, because locate_adb_in takes the first match: the launcher's own
    // folder, PATH, the SDK variables, the home folders, then the Windows extras. Duplicates stay
    // in; they cost one more lookup and change no result.
    std::vector<std::string> out;
    if (usable(env.exe_dir)) out.push_back(*env.exe_dir);
    if (env.path) {
        // Entries are judged after the quotes are gone, so a quoted absolute folder passes on
        // Windows.
        for (auto& entry : split_path_list(os, *env.path))
            if (is_absolute_for(os, entry)) out.push_back(std::move(entry));
    }
    if (usable(env.android_home)) out.push_back(join_for(os, *env.android_home, "platform-tools"));
    if (usable(env.android_sdk_root)) out.push_back(join_for(os, *env.android_sdk_root, "platform-tools"));
    // HOME wins whenever it is set, even when unusable: USERPROFILE is the
    // fallback for a system without HOME, not for a broken HOME.
    const std::optional<std::string>& home = env.home ? env.home : env.userprofile;
    // Both the Linux and the macOS style SDK folders are tried on either system; one that does not
    // exist simply fails the file test later.
    if (usable(home)) {
        out.push_back(join_for(os, *home, "platform-tools"));
        out.push_back(join_for(os, join_for(os, *home, "Downloads"), "platform-tools"));
        out.push_back(join_for(os, *home, "Library/Android/sdk/platform-tools"));
        out.push_back(join_for(os, *home, "Android/Sdk/platform-tools"));
    }
    if (usable(env.localappdata))
        out.push_back(join_for(os, join_for(os, join_for(os, *env.localappdata, "Android"), "Sdk"), "platform-tools"));
    if (os == AdbOs::Windows) {
        out.push_back("C:\\platform-tools");
        out.push_back("C:\\adb");
    }
    return out;
}

AdbEnvironment adb_environment_of_process() {
    AdbEnvironment env;
    // When the path of the executable is unknown, exe_dir stays empty: the search starts with PATH
    // and no adb counts as bundled.
    if (auto exe = platform::current_exe_path(); exe && exe->has_parent_path())
        env.exe_dir = exe->parent_path().string();
    env.path = platform::get_env("PATH");
    env.android_home = platform::get_env("ANDROID_HOME");
    env.android_sdk_root = platform::get_env("ANDROID_SDK_ROOT");
    env.home = platform::get_env("HOME");
    env.userprofile = platform::get_env("USERPROFILE");
    env.localappdata = platform::get_env("LOCALAPPDATA");
    return env;
}

// The result depends on the disk at this moment, and the file can be gone by the time it is run;
// callers get that as a failed process.
std::optional<fs::path> locate_adb_in(AdbOs os, const AdbEnvironment& env) {
    for (const auto& folder : adb_candidate_folders(os, env)) {
        fs::path candidate = fs::path(folder) / adb_file_name(os);
        std::error_code ec;
        // The error_code form does not throw, so a folder that is missing or cannot be read counts
        // as no match and the search goes on. Links are followed: a link to a regular file is
        // accepted.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> locate_adb() { return locate_adb_in(kAdbHostOs, adb_environment_of_process()); }

// Works on the text of the paths, without touching the disk, so links are not resolved. Comparing
// whole components keeps "/opt/app2/adb" out of "/opt/app", which a plain prefix test would let
// in.
bool adb_is_bundled(const fs::path& adb, const std::optional<fs::path>& exe_dir) {
    if (!exe_dir) return false;
    auto components = [](const fs::path& p) {
        std::vector<fs::path> out;
        // A trailing separator yields an empty last component; dropping it lets "/opt/app/" match
        // "/opt/app/adb".
        for (const auto& c : p.lexically_normal())
            if (!c.empty()) out.push_back(c);
        return out;
    };
    auto dir = components(*exe_dir);
    auto file = components(adb);
    if (dir.size() > file.size()) return false;
    for (size_t i = 0; i < dir.size(); ++i)
        if (dir[i] != file[i]) return false;
    return true;
}

void adb_start_server(const fs::path& adb, const AdbTimeouts& timeouts) {
    (void)core::run_process(adb.string(), {"start-server"}, core::ProcessOptions{}, timeouts.start_server_ms);
}

// Without adb this succeeds with an empty status, so the caller can tell "not installed" from "did
// not answer". The environment is read once, so the search and the bundled test use the same
// executable folder.
core::Result<core::AdbStatus> adb_devices(const AdbTimeouts& timeouts) {
    AdbEnvironment env = adb_environment_of_process();
    auto adb = locate_adb_in(kAdbHostOs, env);
    if (!adb) return core::AdbStatus{std::nullopt, false, {}};
    // Started apart from the query, so a slow first start uses the longer start limit and not the
    // one for listing.
    adb_start_server(*adb, timeouts);
    auto out = core::run_process(adb->string(), {"devices", "-l"}, core::ProcessOptions{}, timeouts.devices_ms);
    if (!out) return core::fail_with(out.error().text());
    std::optional<fs::path> exe_dir;
    if (env.exe_dir) exe_dir = fs::path(*env.exe_dir);
    return core::AdbStatus{adb->string(), adb_is_bundled(*adb, exe_dir), parse_adb_devices(out->stdout_text)};
}

std::vector<core::AdbDevice> parse_adb_devices(std::string_view text) {
    std::vector<core::AdbDevice> out;
    for (auto raw : lines_of(text)) {
        std::string_view line = trim_ascii_blank(raw);
        // Skips the heading and the notices about the daemon, which adb starts with "*"; the
        // latter would otherwise parse as a device with serial "*".
        if (line.empty() || line.starts_with("List of devices") || line.starts_with("*")) continue;
        if (auto d = parse_adb_device_line(line)) out.push_back(std::move(*d));
    }
    return out;
}

// Reads the serial, then the state, then looks for a model among the rest: "ABC1 device product:x
// model:Pixel_7" gives serial "ABC1", state "device" and model "Pixel 7". A line with a single
// word is refused unless it speaks of missing permissions.
std::optional<core::AdbDevice> parse_adb_device_line(std::string_view line) {
    auto words = split_ascii_words(line);
    if (words.empty()) return std::nullopt;
    core::AdbDevice d;
    d.serial = std::string(words[0]);
    size_t taken;
    // This state is a phrase of several words, so taking the second word would give just "no". It
    // is tested on the whole line and stored as one token; the scan for a model then starts right
    // after the serial.
    if (line.find("no permissions") != std::string_view::npos) {
        d.state = "no-permissions";
        taken = 1;
    } else {
        if (words.size() < 2) return std::nullopt;
        d.state = std::string(words[1]);
        taken = 2;
    }
    for (size_t i = taken; i < words.size(); ++i) {
        // adb writes the spaces of a model name as underscores, so they are turned back. A device
        // without this field keeps its model unset.
        if (words[i].starts_with("model:")) {
            std::string model(words[i].substr(6));
            for (char& c : model)
                if (c == '_') c = ' ';
            d.model = std::move(model);
            break;
        }
    }
    return d;
}

// Looks for known marks first and falls back to the last line that is not blank, then to a fixed
// text, so the message is never empty.
std::string adb_install_error_message(std::string_view output) {
    static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
        {"INSTALL_FAILED_UPDATE_INCOMPATIBLE",
         "O aparelho já tem este app com outra assinatura. Desinstale o app do aparelho e tente de novo."},
        {"INSTALL_FAILED_VERSION_DOWNGRADE", "O aparelho já tem uma versão mais nova deste app."},
        {"INSTALL_FAILED_INSUFFICIENT_STORAGE", "Não há espaço livre suficiente no aparelho."},
        {"INSTALL_FAILED_USER_RESTRICTED",
         "O aparelho recusou a instalação. Confirme na tela dele; em aparelhos Xiaomi, ative também \"Instalar via "
         "USB\" nas opções do desenvolvedor."},
        {"INSTALL_FAILED_OLDER_SDK",
         "A versão do Android deste aparelho é antiga demais. Os apps Vexlo precisam do Android 8.0 ou superior."},
        {"unauthorized",
         "O aparelho ainda não autorizou este computador. Desbloqueie a tela e toque em Permitir na pergunta de "
         "depuração USB."},
        {"not found", "O aparelho foi desconectado. Confira o cabo e tente de novo."},
    };
    // Table order decides, not the position in the output: the loose "not found" comes last so
    // that a more specific mark wins when both occur.
    for (const auto& [mark, text] : kMarks)
        if (output.find(mark) != std::string_view::npos) return std::string(text);
    auto lines = lines_of(output);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto t = trim_ascii_blank(*it);
        if (!t.empty()) return std::string(t);
    }
    return "o ADB não conseguiu instalar o app";
}

namespace {

// A folder of its own that goes, with what it holds, when the install ends.
struct PrivateCopyFolder {
    // Empty until the folder exists, so a return before that removes nothing.
    fs::path path;
    ~PrivateCopyFolder() {
        if (!path.empty()) (void)core::remove_tree(path);
    }
};

// The lengths are compared first because std::equal reads as many characters of b as a has. Case
// is ignored: the computed digest is lowercase, while the proven one may be written either way.
bool same_digest(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Copies the whole of from into a new file at to, hashing exactly the bytes
// copied; the copy's lowercase SHA-256.
std::expected<std::string, std::error_code> copy_hashing(const platform::FileHandle& from, const fs::path& to) {
    // On an error a partial copy stays at to; the caller's PrivateCopyFolder removes it.
    auto copy = platform::create_new_file(to);
    if (!copy) return std::unexpected(copy.error());
    core::Sha256 digest;
    std::vector<char> buffer(size_t{1} << 20);
    // Reads and writes share one explicit offset, so a short read just advances by what arrived; a
    // read of zero bytes is the end of the file.
    for (uint64_t offset = 0;;) {
        auto got = platform::read_at(from, buffer, offset);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        const std::string_view chunk(buffer.data(), *got);
        // The hash is fed from the same buffer that is written, so the digest describes the copy
        // even if the source changes during the loop.
        digest.update(chunk);
        if (auto ec = platform::write_at(*copy, chunk, offset)) return std::unexpected(ec);
        offset += *got;
    }
    // Some systems report a failed write only at close, so the digest is not returned before this
    // succeeds.
    if (auto ec = copy->close()) return std::unexpected(ec);
    return digest.final_hex();
}

}  // namespace

// The order matters: open, copy and hash, compare, then install. adb gets the path of the copy,
// not apk, so a later change of the original cannot reach the device.
core::Status adb_install_apk(const std::string& serial, const fs::path& apk,
                             const std::optional<std::string>& proven_sha256, const AdbTimeouts& timeouts) {
    auto adb = locate_adb();
    if (!adb) return core::fail_with(std::string(kAdbNotFound));
    // Opened once, without following a link: the bytes proven below are read
    // through this descriptor, whatever is done to the name meanwhile.
    auto file = platform::open_own_file(apk);
    if (!file) {
        const std::error_code ec = file.error();
        if (ec == std::errc::no_such_file_or_directory)
            return core::fail_with(fmt::format("o arquivo {} não existe mais", apk.string()));
        if (ec == std::errc::operation_not_permitted)
            return core::fail_with(fmt::format("o arquivo {} pertence a outro usuário", apk.string()));
        if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::invalid_argument)
            return core::fail_with(fmt::format("o arquivo {} não é um arquivo comum", apk.string()));
        return core::fail_with(fmt::format("não foi possível ler {}: {}", apk.string(), core::os_error_text(ec)));
    }
    // Asked after the open, so a file that is missing or of the wrong kind is reported as such
    // even when there is no digest.
    if (!proven_sha256)
        return core::fail_with(
            fmt::format("o arquivo {} não foi baixado e verificado pelo launcher: baixe o APK de novo", apk.string()));

    // Declared before the folder is made, so every later return removes the copy, and on success
    // that happens after the install command has returned.
    PrivateCopyFolder folder;
    auto made = platform::create_private_temp_dir("vexlo-adb-");
    if (!made)
        return core::fail_with(fmt::format("não foi possível preparar a cópia de {} para o ADB: {}", apk.string(),
                                           core::os_error_text(made.error())));
    folder.path = *made;
    // The copy keeps its file name, and with it the extension, which adb looks at.
    const fs::path copy = folder.path / apk.filename();
    auto digest = copy_hashing(*file, copy);
    if (!digest)
        return core::fail_with(fmt::format("não foi possível preparar a cópia de {} para o ADB: {}", apk.string(),
                                           core::os_error_text(digest.error())));
    if (!same_digest(*digest, *proven_sha256))
        return core::fail_with(
            fmt::format("o arquivo {} mudou depois de baixado e verificado: baixe o APK de novo", apk.string()));

    adb_start_server(*adb, timeouts);
    // "-s" picks the device when several are attached; "-r" replaces an installed app and keeps
    // its data.
    auto out = core::run_process(adb->string(), {"-s", serial, "install", "-r", copy.string()}, core::ProcessOptions{},
                                 timeouts.install_ms);
    if (!out) return core::fail_with(out.error().text());
    // The line break keeps the end of one stream from merging with the start of the other, which
    // matters to the fallback on the last line.
    std::string joined = out->stdout_text + "\n" + out->stderr_text;
    // Exit code 0 is not enough on its own: output that says "Failure [INSTALL_FAILED_OLDER_SDK]"
    // with code 0 still becomes an error message.
    if (out->code == 0 && joined.find("Success") != std::string::npos) return {};
    return core::fail_with(adb_install_error_message(joined));
}

// The kill must come first, since a server already running would make the start a no-op. Success
// means that adb was found, not that the server is up.
core::Status adb_restart(const AdbTimeouts& timeouts) {
    auto adb = locate_adb();
    if (!adb) return core::fail_with(std::string(kAdbNotFound));
    (void)core::run_process(adb->string(), {"kill-server"}, core::ProcessOptions{}, timeouts.kill_server_ms);
    adb_start_server(*adb, timeouts);
    return {};
}

}  // namespace vexlo::devices
