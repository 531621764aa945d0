/*
 * Carries a launcher update from the release description to the replaced program file.
 * updater_settings gathers the inputs the later steps read; check_for_update turns the endpoint's
 * answer into an AvailableUpdate, download_update fetches and verifies its archive, and
 * install_update verifies it again, unpacks it, asks the program its version and renames it into
 * place. The caller carries the settings, the update and the archive path from one step to the
 * next, in that order. The temporary names come from temporary_beside, and
 * sweep_stale_update_files finds leftovers by the same prefixes, so the two must change together.
 */
#include "updater/launcher_updater.hpp"

#include <sodium.h>
#include <algorithm>

#include <fmt/format.h>

#include <cctype>
#include <system_error>
#include <vector>

#include "core/app_identity.hpp"
#include "core/fs_util.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/process_runner.hpp"
#include "core/trust_overrides.hpp"
#include "core/url.hpp"
#include "core/version.hpp"
#include "install/archive.hpp"
#include "install/download.hpp"
#include "install/verify.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/self_exe.hpp"

namespace vexlo::updater {

namespace fs = std::filesystem;

namespace {

// Decodes standard base64, skipping blanks and line breaks inside it; none when any other
// character stops the decoder before the end of the text.
std::optional<std::string> base64_text(std::string_view b64) {
    // sodium_init gives 1 when the library was already set up, so only a negative answer is a
    // failure.
    if (sodium_init() < 0) return std::nullopt;
    // Room for every complete group of four plus one partial group: 10 characters give 10 / 4 * 3
    // + 3 = 9 bytes, and at most 7 are needed.
    std::vector<unsigned char> out(b64.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder reports success even when it stops at a foreign character,
    // so end must also be compared with the end of the input.
    if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), " \t\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != b64.data() + b64.size())
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// The key line of a public-key file: its first line that is not blank and not
// a comment.
std::optional<std::string> key_line_of(std::string_view file) {
    while (!file.empty()) {
        const size_t end = file.find('\n');
        std::string_view line = file.substr(0, end);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (!line.empty() && !line.starts_with("untrusted comment:")) return std::string(line);
        // The last line may lack a newline. Without this break, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would never end.
        if (end == std::string_view::npos) break;
        file.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// "<folder>/.<name>.<what>-<random>": hidden, beside the target so that the
// final rename stays on one file system, and never the name of another run's file.
fs::path temporary_beside(const fs::path& target, std::string_view what) {
    return target.parent_path() / fmt::format(".{}.{}-{}", target.filename().string(), what, core::random_hex(6));
}

// Update addresses travel over https. Plain http is taken only for this
// machine itself, where nothing lies in between (a local cloud, the tests).
std::optional<std::string> refuse_plain_text(std::string_view url) {
    constexpr std::string_view kHttps = "https://";
    const bool https =
        url.size() >= kHttps.size() &&
        std::ranges::equal(url.substr(0, kHttps.size()), kHttps, {}, [](unsigned char c) { return std::tolower(c); });
    if (https || core::is_loopback_http_url(url)) return std::nullopt;
    return fmt::format("endereço de atualização recusado (só https): {}", url);
}

struct SigningProof {
    std::string key;        // the key line of the update public key
    std::string signature;  // the whole signature file
};

// Decodes the two halves a signature check needs. Both download_update and install_update call it
// before they touch the archive's contents, so an unreadable key or signature ends the step early.
core::Result<SigningProof> signing_proof(const UpdaterSettings& s, const AvailableUpdate& update) {
    auto key_file = base64_text(s.public_key);
    auto key = key_file ? key_line_of(*key_file) : std::nullopt;
    if (!key) return core::fail_with("chave pública de atualização inválida");
    auto signature = base64_text(update.signature);
    if (!signature) return core::fail_with("assinatura da atualização ilegível");
    return SigningProof{std::move(*key), std::move(*signature)};
}

// The version the unpacked program says it is, from its --version answer. The
// program is proven signed, not proven to behave: it runs without the
// launcher's environment (no display, no session bus to reach the desktop
// through), in a process group of its own that is ended with it, and a few
// kilobytes of output are all it may print.
core::Result<std::string> program_version(const fs::path& program, std::chrono::milliseconds limit) {
    core::ProcessOptions options;
    options.cwd = program.parent_path();
    options.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    options.inherit_environment = false;
    options.own_process_group = true;
    options.output_limit = kUpdateVersionOutputBytes;
    auto out = core::run_process(program.string(), {"--version"}, options, static_cast<uint64_t>(limit.count()));
    if (!out) return std::unexpected(out.error());
    // The exit code is optional, and an absent one also differs from 0: a program that ended
    // without a code is refused and shown as -1.
    if (out->code != 0) return core::fail_with(fmt::format("saiu com código {}", out->code.value_or(-1)));
    std::string_view text = out->stdout_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // The same shape version_answer prints. "vexlo-launcher 1.5.3" followed by a newline yields
    // "1.5.3"; a second line of output, or another name in front, is refused.
    const std::string prefix = fmt::format("{} ", core::kPackageName);
    if (!text.starts_with(prefix) || text.find('\n') != std::string_view::npos)
        return core::fail_with(fmt::format("resposta inesperada: {}", text.substr(0, 200)));
    return std::string(text.substr(prefix.size()));
}

struct DownloadTarget {
    std::string url;
    std::string signature;
};

// Braced initialisation runs left to right, so url is read before signature.
DownloadTarget read_download(const core::ObjectReader& r) { return {r.req_string("url"), r.req_string("signature")}; }

}  // namespace

// program_version takes this text apart again when an update is installed. A change of format here
// would make launchers already in use refuse the new build.
std::string version_answer(std::string_view version) { return fmt::format("{} {}", core::kPackageName, version); }

std::string update_check_url(std::string_view base_url, std::string_view target, std::string_view current_version) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return fmt::format("{}/public/launcher/update/{}/{}", base_url, target, current_version);
}

core::Result<UpdaterSettings> updater_settings() {
    UpdaterSettings s;
    auto base = core::test_override("VEXLO_CLOUD_BASE_URL");
    s.current_version = std::string(core::kAppVersion);
    s.target = std::string(kUpdateTarget);
    s.check_url = update_check_url(base ? *base : core::kDefaultCloudBaseUrl, s.target, s.current_version);
    s.public_key = core::test_override("VEXLO_UPDATE_PUBLIC_KEY").value_or(std::string(kDefaultUpdatePublicKey));
    // An override of the target is taken as it stands, and the running executable is then not
    // looked up, so that lookup cannot fail the call.
    if (auto exe = core::test_override("VEXLO_UPDATE_TARGET_EXE")) {
        s.target_exe = *exe;
    } else if (auto self = platform::current_exe_path()) {
        s.target_exe = *self;
    } else {
        return core::fail_with("não foi possível localizar o programa do launcher");
    }
    return s;
}

// Accepts two layouts: url and signature at the root, or a "platforms" object with one such pair
// per target. The fields are read first and the versions compared afterwards, so a description
// without a download is an error even when its version is old.
core::Result<std::optional<AvailableUpdate>> read_update_description(std::string_view json, std::string_view target,
                                                                     std::string_view current_version) {
    auto read = core::read_record(json, [&](const core::JsonDoc& doc, const core::Json& root) {
        core::ObjectReader r(doc, root, "descrição da atualização");
        AvailableUpdate u;
        u.version = r.req_string("version");
        u.current_version = std::string(current_version);
        u.notes = r.opt_string("notes");
        u.pub_date = r.opt_string("pub_date");
        // A null url counts as absent and leads to the platforms layout. The root layout names no
        // target, so nothing is compared with target on this path.
        if (r.find("url") && !r.find("url")->is_null()) {
            auto d = read_download(r);
            u.url = std::move(d.url);
            u.signature = std::move(d.signature);
            return std::optional<AvailableUpdate>(std::move(u));
        }
        const core::Json* platforms = r.find("platforms");
        // The lines below dereference platforms, so they rely on missing not returning.
        if (!platforms || !platforms->is_object()) r.missing("platforms");
        auto entry = platforms->find(std::string(target));
        // An empty optional inside a successful read means that the description was readable but
        // has no entry for this target; it becomes an error of its own below.
        if (entry == platforms->end()) return std::optional<AvailableUpdate>();
        core::ObjectReader p(doc, *entry, fmt::format("platforms.{}", target));
        auto d = read_download(p);
        u.url = std::move(d.url);
        u.signature = std::move(d.signature);
        return std::optional<AvailableUpdate>(std::move(u));
    });
    if (!read) return core::fail_with(fmt::format("descrição da atualização ilegível: {}", read.error().text()));
    if (!*read) return core::fail_with(fmt::format("a atualização não traz o launcher para {}", target));
    auto offered = core::parse_version((*read)->version);
    if (!offered) return core::fail_with(fmt::format("versão inválida na atualização: {}", (*read)->version));
    auto current = core::parse_version(current_version);
    // Equal and older versions end here: with 1.5.3 running, an offer of 1.5.3 is no update. A
    // running version that does not parse gives the same answer, while an offered one that does
    // not parse is an error.
    if (!current || !core::version_newer(*offered, *current)) return std::optional<AvailableUpdate>();
    return *read;
}

core::Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterSettings& s) {
    // Judges the first address before any request is made; the policy handed to http_get_text
    // covers the request itself.
    if (auto refused = refuse_plain_text(s.check_url)) return core::fail_with(*refused);
    auto answer = install::http_get_text(s.check_url, kMaxUpdateDescriptionBytes, kUpdateCheckTimeLimit,
                                         install::UrlPolicy::HttpsOrLoopback);
    if (!answer) return core::fail_with(fmt::format("falha ao procurar atualização: {}", answer.error().text()));
    if (answer->status == 204) return std::optional<AvailableUpdate>();
    if (answer->status != 200)
        return core::fail_with(
            fmt::format("a procura por atualização respondeu {}", install::status_with_reason(answer->status)));
    return read_update_description(answer->body, s.target, s.current_version);
}

core::Result<fs::path> download_update(const UpdaterSettings& s, const AvailableUpdate& update) {
    // Leftovers go first, which frees their space before another archive is written to the same
    // folder.
    sweep_stale_update_files(s.target_exe);
    // Decoded before the transfer, so a bad key or signature costs no download.
    auto proof = signing_proof(s, update);
    if (!proof) return std::unexpected(proof.error());
    // This address comes out of the description, not from the settings, so it is judged separately
    // from check_url.
    if (auto refused = refuse_plain_text(update.url)) return core::fail_with(*refused);

    const fs::path file = temporary_beside(s.target_exe, "download");
    install::DownloadHooks hooks;
    hooks.urls = install::UrlPolicy::HttpsOrLoopback;
    hooks.max_bytes = s.max_archive_bytes;
    hooks.timings = s.download_timings;
    // A transfer that breaks off may leave a partial file, so the failure path removes it before
    // reporting.
    if (auto st = install::download_to_file(update.url, file, hooks); !st) {
        discard_update_file(file);
        return core::fail_with(fmt::format("falha ao baixar a atualização: {}", st.error().text()));
    }
    if (auto st = install::verify_signature_with_key(file, proof->signature, proof->key); !st) {
        discard_update_file(file);
        return core::fail_with(fmt::format("a atualização não foi instalada: {}", st.error().text()));
    }
    return file;
}

core::Status install_update(const UpdaterSettings& s, const AvailableUpdate& update, const fs::path& archive) {
    const fs::path staging = temporary_beside(s.target_exe, "install");
    // Every refusal below goes through this lambda so that the unpacked tree is removed with it.
    // It also serves the checks made before staging exists, and the result of the removal is
    // ignored to keep the original reason.
    auto fail_with = [&](std::string text) -> core::Status {
        (void)core::remove_tree(staging);
        return core::fail_with(fmt::format("falha ao instalar a atualização: {}", text));
    };
    // The program is replaced in place, so it keeps its bits and must be this
    // user's own: a file another user owns is not ours to swap.
    auto owner = platform::ownership_of(s.target_exe);
    if (!owner) return fail_with(core::os_error_text(owner.error()));
    if (!owner->mine) return fail_with(fmt::format("o programa {} pertence a outro usuário", s.target_exe.string()));
    // The file sat beside the executable since it was verified: verified again.
    auto proof = signing_proof(s, update);
    if (!proof) return fail_with(proof.error().text());
    auto archive_is = platform::ownership_of(archive);
    if (!archive_is || !archive_is->regular) return fail_with("o arquivo baixado não é mais um arquivo comum");
    if (auto st = install::verify_signature_with_key(archive, proof->signature, proof->key); !st)
        return fail_with(st.error().text());
    if (auto st = install::extract_tar_gz(archive, staging); !st) return fail_with(st.error().text());
    const std::string name = s.target_exe.filename().string();
    // The program is looked up under the target's own file name, so a launcher that was renamed on
    // disk does not find its program in an archive that uses another name.
    const fs::path program = staging / name;
    std::error_code ec;
    // symlink_status does not follow links, so a link in the program's place is refused. A missing
    // entry is not a regular file either and ends the same way.
    if (fs::symlink_status(program, ec).type() != fs::file_type::regular)
        return fail_with(fmt::format("o pacote não traz o programa {}", name));
    // Owner bits first: the program must run to say its version.
    fs::permissions(program, owner->permissions | fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fail_with(core::os_error_text(ec));
    // Only forward, and only the build that was offered: the signature proves
    // who made the archive, the program itself says which build it is.
    auto said = program_version(program, s.version_time_limit);
    if (!said) return fail_with(fmt::format("o programa do pacote não disse sua versão: {}", said.error().text()));
    // Compared as text, not as parsed versions: the answer must match the offered string character
    // for character.
    if (*said != update.version)
        return fail_with(fmt::format("o pacote traz a versão {}, não a {} oferecida", *said, update.version));
    // Compared again with the settings passed to this call, which need not be the ones the check
    // was made with.
    auto offered = core::parse_version(update.version);
    auto current = core::parse_version(s.current_version);
    if (!offered || !current || !core::version_newer(*offered, *current))
        return fail_with(fmt::format("a versão {} não é mais nova que a {} em uso", update.version, s.current_version));
    // Takes back the owner bits added for the version run: a target with mode 0555 ran as 0755 and
    // returns to 0555 before it is put in place.
    fs::permissions(program, owner->permissions, fs::perm_options::replace, ec);
    if (ec) return fail_with(core::os_error_text(ec));
    // The contents must reach the disk before the name points to them; otherwise a crash just
    // after the rename could leave a truncated launcher.
    if (auto err = platform::sync_file(program)) return fail_with(core::os_error_text(err));
    // The point of no return: before it the old program is untouched, after it the new one is
    // complete. On Linux the process already running keeps its old file.
    if (auto err = platform::rename_replace(program, s.target_exe)) return fail_with(core::os_error_text(err));
    (void)core::remove_tree(staging);
    return {};
}

void discard_update_file(const fs::path& archive) {
    // The error_code form does not throw, and its result is dropped so that clean-up never hides
    // the outcome the caller is about to report.
    std::error_code ec;
    fs::remove(archive, ec);
}

void sweep_stale_update_files(const fs::path& target_exe, std::chrono::seconds max_age) {
    const std::string name = target_exe.filename().string();
    const std::string download_prefix = fmt::format(".{}.download-", name);
    const std::string install_prefix = fmt::format(".{}.install-", name);
    // last_write_time answers in the file clock, so the present must be read from that clock for
    // the subtraction below to be valid.
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    // A folder that cannot be read ends the sweep quietly, since the clean-up is no condition for
    // the update that follows.
    for (fs::directory_iterator it(target_exe.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!entry.starts_with(download_prefix) && !entry.starts_with(install_prefix)) continue;
        std::error_code time_ec;
        const auto written = fs::last_write_time(it->path(), time_ec);
        // With the default of 24 hours, an entry of 23 hours stays and one of 25 goes. An
        // unreadable time, or one in the future, also leaves the entry alone, as it may belong to
        // an update in progress.
        if (time_ec || now - written < max_age) continue;
        (void)core::remove_tree(it->path());
    }
}

}  // namespace vexlo::updater
