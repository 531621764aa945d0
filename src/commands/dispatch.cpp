#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <exception>

#include "commands/blocking_pool.hpp"
#include "commands/command_table.hpp"
#include "commands/session_store.hpp"
#include "install/artifact_download.hpp"
#include "install/cancel_flags.hpp"
#include "install/install_activity.hpp"
#include "install/launcher_settings.hpp"
#include "supervise/maintenance.hpp"

namespace vexlo::commands {

namespace {

std::atomic<PanicHook> g_panic_hook{nullptr};
// Numbers the command tasks, as the page sees them in a panic text.
std::atomic<uint64_t> g_next_task_id{1};

const CommandSpec* find_command(std::string_view name) {
    static const std::array<std::span<const CommandSpec>, 7> families = {
        machine_state_commands(), app_settings_commands(), app_control_commands(), session_commands(),
        admin_db_commands(),      install_commands(),      device_commands(),
    };
    for (auto family : families)
        for (const CommandSpec& c : family)
            if (c.name == name) return &c;
    return nullptr;
}

// The text of an exception that escaped a body, handed to the crash hook first.
std::string panic_text(uint64_t task_id, std::exception_ptr ex) {
    std::optional<std::string> message;
    try {
        std::rethrow_exception(ex);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    std::string text =
        message ? fmt::format("task {} panicked with message {}", task_id, core::to_compact(core::Json(*message)))
                : fmt::format("task {} panicked", task_id);
    if (PanicHook hook = g_panic_hook.load()) {
        try {
            hook(message.value_or(text));
        } catch (...) {
            // A failing crash report must not take the answer with it.
        }
    }
    return text;
}

Answer to_answer(BodyResult r) {
    if (r) return ok_answer(std::move(*r));
    return failed_answer(r.error());
}

// Reads the arguments and runs the body; an exception from either is a panic.
Answer run_command(const CommandSpec& entry, const core::AppHandle& app, const Payload& payload, uint64_t task_id) {
    std::function<std::string(const std::string&)> wrap;
    try {
        const ArgReader args(entry.name, payload);
        auto prepared = entry.prepare(app, args);
        if (!prepared) return failed_answer(prepared.error());
        wrap = prepared->wrap_failure;
        return to_answer(prepared->body());
    } catch (...) {
        std::string text = panic_text(task_id, std::current_exception());
        if (wrap) text = wrap(text);
        return failed_answer(core::Error::panic(std::move(text)));
    }
}

}  // namespace

void set_panic_hook(PanicHook hook) { g_panic_hook.store(hook); }

void register_state(const core::AppHandle& app) {
    install::register_settings(app);
    app.manage(std::make_shared<install::CancelFlags>());
    app.manage(std::make_shared<install::VerifiedDownloads>());
    app.manage(std::make_shared<supervise::Maintenance>());
    app.manage(std::make_shared<install::InstallActivity>());
    app.manage(credential_session_store());
}

bool invoke_handler(const core::AppHandle& app, std::string_view name, Payload payload, Reply reply) {
    const CommandSpec* entry = find_command(name);
    if (!entry) return false;
    const uint64_t task_id = g_next_task_id.fetch_add(1);
    if (entry->mode == Mode::Sync) {
        reply(run_command(*entry, app, payload, task_id));
        return true;
    }
    // Every async call runs on a worker of its own (an idle one when there is
    // one): bodies may block for as long as they need, and nothing limits or
    // orders them.
    const bool started = BlockingPool::shared().run([entry, app, payload = std::move(payload), reply, task_id] {
        reply(run_command(*entry, app, payload, task_id));
    });
    if (!started) reply(failed_answer(core::Error::not_started(fmt::format("task {} was cancelled", task_id))));
    return true;
}

}  // namespace vexlo::commands
