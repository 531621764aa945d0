// The bridge between the page and the backend, page side and wire format.
//
// The window injects two scripts into its own page (top frame, app://localhost
// only) before any page script runs. In the page's world a frozen global,
//
//   window.__VEXLO_IPC__.invoke(cmd, args)   -> Promise: the JSON result, or
//                                               rejects with an Error whose
//                                               message is the error text and
//                                               whose `kind` is its kind
//   window.__VEXLO_IPC__.listen(event, fn)   -> Promise<unlisten function>;
//                                               fn({event, id, payload})
//
// which the page's `invokeCommand` and `listenEvent` use. `cmd` is one of the
// application's commands ("log_line") or a shell operation
// ("plugin:opener|open_url"). That global knows no secret: it hands each call
// as a DOM event to the bridge proper, which runs in a script world of its own
// (kBridgeWorld) where the page's scripts cannot reach it. Only there is the
// script message handler "vexlo" registered, and only the bridge knows the
// token, made fresh for every process. Calls travel as JSON text:
// {"token", "id", "cmd", "args"} where "args" is the JSON text of the
// arguments (or "rawBytes": true for a byte body), so the message is always
// readable and every call can be answered, whatever its arguments hold.
// Answers and backend events come back as scripts the window evaluates in the
// bridge's world, always on the GTK main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vexlo::shell {

inline constexpr std::string_view kScriptMessageHandler = "vexlo";
// The script world the bridge runs in.
inline constexpr std::string_view kBridgeWorld = "vexlo-bridge";

// The scripts injected into the launcher's page: the bridge (for kBridgeWorld)
// and the page's window.__VEXLO_IPC__ (for the page's own world). dev_origin,
// when not empty, is a development server's origin that also gets them.
std::string bridge_script(std::string_view token, std::string_view dev_origin);
std::string page_ipc_script(std::string_view dev_origin);

struct BridgeMessage {
    std::string token;
    uint64_t id = 0;
    std::string cmd;
    std::string args;  // JSON text of the arguments, as the page made it ("{}" when none)
    bool raw_bytes = false;
};

// Reads one posted message; malformed messages are refused and get no answer
// (the bridge never posts one: its arguments are text the command reads).
[[nodiscard]] core::Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The script (for the bridge's world) that settles the page's pending call: result is JSON text when
// ok, else the error text (delivered as a string) with its kind beside it (see commands/dispatch.hpp).
std::string answer_script(uint64_t id, bool ok, std::string_view body, std::string_view kind);

// The script that hands an event with its JSON payload to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace vexlo::shell
