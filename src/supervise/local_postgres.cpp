/*
 * Runs one PostgreSQL cluster under the launcher's root by starting pg_ctl and psql as child
 * processes and by reading small files kept beside the cluster. Start and stop first ask pg_ctl
 * for the status, then choose the command from the answer. A tool that could not be run and a tool
 * that ran but failed are caught in two separate steps, and both reach the caller as a failed
 * Status. The port and superuser password that psql needs are passed in by the caller.
 */
#include "supervise/local_postgres.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/fs_util.hpp"
#include "core/runtime_table.hpp"

namespace vexlo::supervise {

namespace fs = std::filesystem;

namespace {

// LC_ALL overrides the other locale variables, so pg_ctl's messages stay untranslated whatever
// language the user's system has.
const std::vector<std::pair<std::string, std::string>> kToolLocale = {{"LC_ALL", "C"}};

}  // namespace

std::filesystem::path database_dir(const core::Paths& paths) { return paths.root / "data" / "postgres"; }
std::filesystem::path superuser_password_file(const core::Paths& paths) {
    return paths.root / "secrets" / "postgres-superuser";
}
std::filesystem::path postgres_log_file(const core::Paths& paths) { return paths.root / "logs" / "postgres.log"; }

std::string pg_tool_path(const core::Paths& paths, std::string_view name) {
    return (paths.runtime_bin("postgres") / core::program_file_name(name)).string();
}

core::Result<core::ProcessOutput> run_pg_ctl(const core::Paths& paths, const std::vector<std::string>& args) {
    std::vector<std::string> full;
    full.reserve(args.size() + 1);
    full.push_back(fmt::format("--pgdata={}", database_dir(paths).string()));
    full.insert(full.end(), args.begin(), args.end());
    core::ProcessOptions options;
    options.env = kToolLocale;
    return core::run_process(pg_tool_path(paths, "pg_ctl"), full, options, kPgCtlTimeoutMs);
}

bool local_database_running(const core::Paths& paths) {
    auto out = run_pg_ctl(paths, {"status"});
    // A result without an exit code also counts as not running; the code is tested before it is
    // read.
    return out && out->code && *out->code == 0;
}

core::Status ensure_local_database_running(const core::Paths& paths) {
    if (local_database_running(paths)) {
        // A reload rereads the configuration without dropping sessions, but settings fixed at
        // server start, such as the port, keep their old value until a restart.
        auto out = run_pg_ctl(paths, {"reload"});
        if (!out) return core::fail(std::move(out.error()));
        auto ok = core::ensure_process_success("pg_ctl reload", std::move(*out));
        if (!ok) return core::fail(std::move(ok.error()));
        return {};
    }
    // pg_ctl gives up after 60 s, before the 120 s of kPgCtlTimeoutMs, so a slow start ends with
    // pg_ctl's own report.
    auto out = run_pg_ctl(paths, {"--log", postgres_log_file(paths).string(), "--wait", "--timeout=60", "start"});
    if (!out) return core::fail(std::move(out.error()));
    auto ok = core::ensure_process_success("pg_ctl start", std::move(*out));
    if (!ok) return core::fail(std::move(ok.error()));
    return {};
}

core::Status stop_local_database(const core::Paths& paths) {
    // pg_ctl stop fails when no server runs, so this check is what lets a repeated stop succeed.
    if (!local_database_running(paths)) return {};
    auto out = run_pg_ctl(paths, {"--mode=fast", "--wait", "stop"});
    if (!out) return core::fail(std::move(out.error()));
    auto ok = core::ensure_process_success("pg_ctl stop", std::move(*out));
    if (!ok) return core::fail(std::move(ok.error()));
    return {};
}

core::Status run_psql(const core::Paths& paths, uint16_t port, const std::string& superuser_password,
                      const std::string& script) {
    // ON_ERROR_STOP makes psql exit non-zero at the first failing statement; without it the script
    // would run on and the exit code would hide the error. "--no-password" fails instead of
    // waiting at a prompt, and "--file=-" reads the script from stdin, keeping its text off the
    // command line.
    std::vector<std::string> args = {
        fmt::format("--port={}", port),
        fmt::format("--username={}", kPgSuperuser),
        fmt::format("--dbname={}", kPsqlDatabase),
        "--host=127.0.0.1",
        "--no-password",
        "--quiet",
        "--set=ON_ERROR_STOP=1",
        "--file=-",
    };
    core::ProcessOptions options;
    options.env = {{"PGPASSWORD", superuser_password}};
    options.stdin_bytes = script;
    auto out = core::run_process(pg_tool_path(paths, "psql"), args, options, kPsqlTimeoutMs);
    if (!out) return core::fail(std::move(out.error()));
    auto ok = core::ensure_process_success("psql", std::move(*out));
    if (!ok) return core::fail(std::move(ok.error()));
    return {};
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto b = text.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(blanks);
    return text.substr(b, e - b + 1);
}

std::optional<uint16_t> parse_u16_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so value never exceeds 655359 and cannot wrap: "65536" passes
        // 6553, reaches 65536 and is refused.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

std::optional<uint16_t> configured_port(const core::Paths& paths) {
    auto text = core::read_text_file(database_dir(paths) / "vexlo.conf");
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = trim_ascii(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // "port = 55432" leaves "= 55432" and gives 55432. The first line starting with "port"
        // decides: without "=" next, or with text after the number, the answer is empty and later
        // lines are not tried.
        if (line.size() < 4 || !line.starts_with("port")) continue;
        std::string_view after = trim_ascii(line.substr(4));
        if (after.empty() || after.front() != '=') return std::nullopt;
        return parse_u16_decimal(trim_ascii(after.substr(1)));
    }
    return std::nullopt;
}

core::Result<std::string> read_superuser_password(const core::Paths& paths) {
    auto file = superuser_password_file(paths);
    auto text = core::read_text_file(file);
    if (!text)
        return core::fail(
            core::Error::step_failed("provision_database", fmt::format("não foi possível ler {}: {}", file.string(),
                                                                       core::os_error_text(text.error()))));
    // Without a line feed the whole text is taken; an empty file gives an empty password, not an
    // error.
    std::string line = text->substr(0, text->find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool cluster_initialized(const core::Paths& paths) {
    std::error_code ec;
    // The error_code overload does not throw; a status that cannot be read counts as not
    // initialized.
    auto st = fs::status(database_dir(paths) / "PG_VERSION", ec);
    return !ec && fs::exists(st);
}

}  // namespace vexlo::supervise
