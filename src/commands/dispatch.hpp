// The one door between the user interface and the backend: a command call by
// name with a JSON object of named arguments, answered exactly once with a JSON
// value or an error text and its kind. The shell (the window's bridge) and the headless
// command host both deliver calls here; neither knows the command bodies.
// The handler keeps no state between calls; what the bodies share lives in the
// AppHandle's managed state (cancel flags, the maintenance set, the session store).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/error.hpp"

namespace vexlo::commands {

// What the caller delivered as arguments: the JSON text of the arguments object,
// or a raw byte body (which no command accepts).
struct Payload {
    std::string text;
    bool raw_bytes = false;
};

// One answer: ok with the result as JSON text ("null" for nothing), or not ok
// with the error text and the name of the failure's kind beside it (see
// core/error.hpp).
struct Answer {
    bool ok = false;
    std::string body;
    std::string kind;  // empty when ok
};

// The answers of a result and of a failure (its kind from the error).
inline Answer ok_answer(std::string body) { return Answer{true, std::move(body), {}}; }
inline Answer failed_answer(const core::Error& e) {
    return Answer{false, e.text(), std::string(core::error_kind_name(e.kind()))};
}

// Receives the answer; may be called from any thread, exactly once per handled call.
using Reply = std::function<void(Answer)>;

// Registers the shared state every command expects on a new application handle:
// the settings with the launcher's values (install::register_settings), then
// CancelFlags, Maintenance, InstallActivity and the sign-in session store.
void register_state(const core::AppHandle& app);

// Handles one call. Returns false, without calling reply, when `name` is not one of
// the commands (the caller answers "Command {} not found", kind unknown_command). Sync commands are
// answered before this returns; async ones later, from a worker thread.
bool invoke_handler(const core::AppHandle& app, std::string_view name, Payload payload, Reply reply);

// Called with the text of an exception that escaped a command body, on the thread
// that caught it, before the error answer is sent. The shell installs the crash
// reporter here; until then it does nothing.
using PanicHook = void (*)(const std::string& message);
void set_panic_hook(PanicHook hook);

}  // namespace vexlo::commands
