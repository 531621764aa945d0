/*
 * Runs an app's Node scripts as install steps and decides which script paths a plan may name.
 * resolve_step_script turns the plan's text into a path below the staging folder without touching
 * the disk; effect_run_script then checks that the file exists and runs it. effect_migrate takes
 * no path from the plan and runs a fixed script in the app folder. Both runs report a process that
 * could not be run and one that ended badly as separate errors.
 */
#include "install/script_steps.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process_runner.hpp"
#include "core/runtime_table.hpp"
#include "install/archive.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

namespace {

// Compared with size(), so it counts bytes, not characters: 200 is accepted, 201 refused.
constexpr size_t kMaxScriptPathBytes = 200;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "/"-separated components, empty ones (from "a//b") dropped, as a path
// iterator would give them.
std::vector<std::string_view> components(std::string_view path) {
    // For "a//b" the pieces are "a", an empty one that is skipped, and "b". The views point into
    // path and are valid only as long as its text.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Windows drive prefixes ("C:", "C:x.js") count as absolute on every platform:
// plans are written for the Windows launcher.
bool has_drive_prefix(std::string_view path) { return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':'; }

// Compares whole components, so "/d/app2" is not under "/d/app" although the text begins the same.
// Equal paths count as under.
bool lies_under(const fs::path& inner, const fs::path& outer) {
    const fs::path a = inner.lexically_normal();
    const fs::path b = outer.lexically_normal();
    auto ia = a.begin();
    for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
        if (ib->empty() && std::next(ib) == b.end()) break;  // trailing separator of outer
        if (ia == a.end() || *ia != *ib) return false;
    }
    return true;
}

}  // namespace

// Only builds the path; whether Node is installed there is not checked.
fs::path node_program(const core::Paths& paths) {
    return paths.runtime_bin(core::node_runtime().dir) / core::program_file_name("node");
}

core::Result<fs::path> resolve_step_script(const fs::path& staging, std::string_view path) {
    auto reject = [&](std::string_view reason) {
        return core::fail(core::Error::script_rejected(std::string(path), std::string(reason)));
    };
    if (path.empty() || path.size() > kMaxScriptPathBytes) return reject("comprimento fora do aceito");
    if (path.find('\\') != std::string_view::npos) return reject("barra invertida não é aceita");

    // The first offending component decides: a prefix or root comes first.
    if (path.front() == '/' || has_drive_prefix(path)) return reject("caminho precisa ser relativo");
    const auto parts = components(path);
    std::string_view file_name;
    for (std::string_view c : parts) {
        // Refused anywhere, even in "a/../b.js", which would end up inside the folder.
        if (c == "..") return reject("caminho não pode subir de diretório");
        // Keeps the last component that is not ".", whose extension is judged below.
        if (c != ".") file_name = c;
    }

    // A leading dot starts a name, not an extension, so ".js" is refused. Only the last dot
    // counts: "up.js.txt" has the extension "txt". Case matters, so "up.JS" is refused too.
    const size_t dot = file_name.rfind('.');
    const std::string_view ext =
        (dot == std::string_view::npos || dot == 0) ? std::string_view{} : file_name.substr(dot + 1);
    if (ext != "js" && ext != "mjs" && ext != "cjs") return reject("só script Node (.js, .mjs, .cjs)");

    fs::path joined = staging / fs::path(std::string(path));
    // Checks the joined result itself, whatever the rules on the text let through.
    if (!lies_under(joined, staging)) return core::fail(script_escape_error(path));
    return joined;
}

core::Status effect_run_script(const core::Paths& paths, const fs::path& script, uint64_t timeout_ms) {
    std::error_code ec;
    // Gives a missing script, or a folder of that name, its own message before Node is started.
    if (!fs::is_regular_file(script, ec))
        return core::fail(
            core::Error::step_failed("run_script", fmt::format("{} não existe no artefato", script.string())));

    core::ProcessOptions options;
    options.cwd = script.parent_path();
    auto out = core::run_process(node_program(paths).string(), {script.string()}, options, timeout_ms);
    if (!out) return core::fail(out.error());
    if (auto ok = core::ensure_process_success("run_script", std::move(*out)); !ok) return core::fail(ok.error());
    return {};
}

core::Status effect_migrate(const InstallContext& ctx, std::string_view app, uint64_t timeout_ms) {
    core::ProcessOptions options;
    // The migration that runs is that of the release in the app folder at this moment, not the one
    // in staging.
    options.cwd = ctx.paths.app_dir(app);
    auto out = core::run_process(node_program(ctx.paths).string(), {"dist/database/migrate"}, options, timeout_ms);
    if (!out) return core::fail(out.error());
    if (auto ok = core::ensure_process_success("migrate", std::move(*out)); !ok) return core::fail(ok.error());
    return {};
}

}  // namespace vexlo::install
