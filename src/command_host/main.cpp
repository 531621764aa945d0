// vexlo-command-host: the real command layer over standard input and output,
// one JSON object per line, for the web front end's browser tests and for
// trying commands by hand. What it writes is exactly what the page would get:
//   in:     {"id":N,"cmd":"name","args":{...}}
//   answer: {"id":N,"ok":value} or {"id":N,"error":"text","kind":"cancelled"}
//           (the kind of the failure beside its text, as commands/dispatch.hpp names it)
//   event:  {"event":"name","payload":{...}}
// Arguments nested deeper than the launcher's strict reader takes read as no
// arguments, as the page's would; anything else nested that deep is answered
// {"id":N,"error":"<the reader's text>","kind":"invalid_argument"} when the line
// has an id, and ignored otherwise.
// Lines on stdout are written whole, one at a time, from any thread. The data
// directory comes from LOCALAPPDATA as in the launcher, and at start the host
// runs the launcher's start-up recovery over it (an install a killed launcher
// or host left half-done is finished or undone before any command).
//
// Environment:
//   VEXLO_SESSION_STORE=memory   keep the sign-in session in memory instead of the Secret Service
//   VEXLO_SESSION_STORE=panic    (tests only) every session command's body throws
//   VEXLO_COMMAND_HOST_LOCAL_API=1  start the local HTTP API, which raises "driver:ensure"
//   VEXLO_UPDATE_TARGET_EXE=path the program the update operations ("plugin:updater|...")
//                                replace, instead of the host itself (honoured, like the
//                                cloud address and the keys, only by a build configured
//                                with VEXLO_TEST_OVERRIDES)
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/device_commands.hpp"
#include "commands/dispatch.hpp"
#include "commands/session_store.hpp"
#include "core/json.hpp"
#include "core/launcher_log.hpp"
#include "core/paths.hpp"
#include "devices/local_api.hpp"
#include "install/startup_recovery.hpp"
#include "platform/env.hpp"
#include "supervise/stop.hpp"
#include "updater/updater_operations.hpp"

namespace {

using namespace vexlo;

std::mutex g_out_mu;

void write_line(const std::string& line) {
    std::lock_guard lk(g_out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A store whose every operation throws: drives the panic path end to end.
class PanickingSessionStore final : public commands::SessionStore {
public:
    core::Result<std::optional<std::string>> read() override { fail(); }
    core::Status write(std::string_view) override { fail(); }
    core::Status remove() override { fail(); }

private:
    [[noreturn]] static void fail() { throw std::runtime_error("falha provocada pelo teste"); }
};

// Calls answered later by worker threads; the host ends once all are answered.
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;
};

bool start_local_api_for(const core::AppHandle& app) {
    auto paths = app.paths();
    if (!paths) {
        std::cerr << "vexlo-command-host: " << paths.error().text() << "\n";
        return false;
    }
    (void)paths->ensure_root();
    auto started = devices::start_local_api(paths->root, paths->connect_dir(),
                                            [app](const std::string& package, const std::string& target) {
                                                commands::emit_driver_ensure(app, package, target);
                                            });
    if (!started) {
        std::cerr << "vexlo-command-host: API local: " << started.error().text() << "\n";
        return false;
    }
    return true;
}

// A first look at a line that builds nothing: how deeply it nests, inside its
// top-level "args" and elsewhere, and its top-level "id" when that is a
// number or a text. The parser itself keeps a bit per open level, so any depth
// costs this look little; building the value would not (writing it out again
// recurses once per level, and a deep enough line ended the host).
class LineShape final : public nlohmann::json_sax<core::Json> {
public:
    bool args_too_deep = false;   // the arguments nest deeper than the strict reader takes
    bool other_too_deep = false;  // something else does
    std::optional<core::Json> id;

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t&) override { return value(v); }
    bool string(string_t& v) override { return value(v); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t& k) override {
        id_next_ = depth_ == 1 && k == "id";
        args_next_ = depth_ == 1 && k == "args";
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value(core::Json v) {
        if (id_next_ && (v.is_number() || v.is_string())) id = std::move(v);
        id_next_ = args_next_ = false;
        return true;
    }
    bool open() {
        ++depth_;
        if (args_next_) in_args_ = true;
        id_next_ = args_next_ = false;
        // The arguments count from their own top, as the command's reader counts them.
        if (in_args_ && depth_ - 1 > core::kMaxJsonDepth) args_too_deep = true;
        if (!in_args_ && depth_ > core::kMaxJsonDepth) other_too_deep = true;
        return true;
    }
    bool close() {
        if (--depth_ == 1) in_args_ = false;
        return true;
    }
    size_t depth_ = 0;
    bool id_next_ = false;
    bool args_next_ = false;
    bool in_args_ = false;
};

std::string answer_line(const std::string& id, const commands::Answer& answer) {
    // The ok body is already JSON text: it goes out unchanged.
    if (answer.ok) return fmt::format("{{\"id\":{},\"ok\":{}}}", id, answer.body);
    return fmt::format("{{\"id\":{},\"error\":{},\"kind\":{}}}", id, core::to_compact(core::Json(answer.body)),
                       core::to_compact(core::Json(answer.kind)));
}

}  // namespace

int main() {
    core::AppHandle app([](const std::string& event, const std::string& payload) {
        write_line(fmt::format("{{\"event\":{},\"payload\":{}}}", core::to_compact(core::Json(event)), payload));
        return true;
    });
    commands::register_state(app);
    // Resolved and claimed once, as the launcher does at start-up; without a data
    // directory of this user's own every command that needs one answers why.
    app.set_paths(core::Paths::claim_from_env());
    // As the launcher does before its watchdog starts: what a launcher or host
    // that ended in the middle of an install left is finished first, leaving
    // alone what a live install (of a launcher beside this host) still owns.
    if (auto paths = app.paths()) {
        if (auto recovered = install::recover_at_start(*paths, app.setting<supervise::StopTimings>()); !recovered)
            (void)core::launcher_log(*paths, fmt::format("recuperação de troca interrompida FALHOU: {}",
                                                         recovered.error().text()));
    }
    updater::register_launcher_updates(app);
    const std::string store = platform::get_env("VEXLO_SESSION_STORE").value_or("");
    if (store == "memory") app.manage(commands::memory_session_store());
    if (store == "panic") app.manage<commands::SessionStore>(std::make_shared<PanickingSessionStore>());

    if (platform::get_env("VEXLO_COMMAND_HOST_LOCAL_API").value_or("") == "1" && !start_local_api_for(app)) return 1;

    Pending pending;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Nesting beyond what the launcher's strict reader takes is never built.
        LineShape shape;
        (void)core::Json::sax_parse(line, &shape);
        if (shape.other_too_deep) {
            auto refused = core::parse_json_strict(line);
            const core::Error refusal = core::Error::invalid_argument(refused ? std::string("recursion limit exceeded")
                                                                              : refused.error().text());
            if (shape.id) write_line(answer_line(core::to_compact(*shape.id), commands::failed_answer(refusal)));
            else std::cerr << "vexlo-command-host: linha ignorada (" << refusal.text() << ")\n";
            continue;
        }
        // Arguments too deep for the strict reader are left out and read as
        // arguments that do not read: the answer is the one the page would get.
        core::Json call = core::Json::parse(
            line,
            [&shape](int depth, core::Json::parse_event_t event, core::Json& parsed) {
                return !(shape.args_too_deep && depth == 1 && event == core::Json::parse_event_t::key &&
                         parsed == "args");
            },
            false);
        if (!call.is_object() || !call.contains("id") || !call.contains("cmd") || !call["cmd"].is_string()) {
            std::cerr << "vexlo-command-host: linha ignorada (esperado {\"id\":N,\"cmd\":\"...\",\"args\":{...}})\n";
            continue;
        }
        const std::string id = core::to_compact(call["id"]);
        const std::string name = call["cmd"].get<std::string>();
        std::string args = "{}";
        if (shape.args_too_deep) args = "null";
        else if (call.contains("args")) args = core::to_compact(call["args"]);
        commands::Payload payload{std::move(args), false};
        {
            std::lock_guard lk(pending.mu);
            ++pending.count;
        }
        auto reply = [&pending, id](commands::Answer answer) {
            write_line(answer_line(id, answer));
            std::lock_guard lk(pending.mu);
            --pending.count;
            pending.cv.notify_all();
        };
        if (updater::is_updater_operation(name)) {
            updater::run_updater_operation(app, name, payload.text, [reply](bool ok, std::string body) {
                // The update's failures are texts of its own.
                reply(ok ? commands::ok_answer(std::move(body))
                         : commands::failed_answer(core::Error::failed(std::move(body))));
            });
            continue;
        }
        if (!commands::invoke_handler(app, name, std::move(payload), reply))
            reply(commands::failed_answer(core::Error::unknown_command(name)));
    }
    std::unique_lock lk(pending.mu);
    pending.cv.wait(lk, [&] { return pending.count == 0; });
    return 0;
}
