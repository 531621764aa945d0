// The bridge between the page and the backend, page side and wire format.
//
// The window injects a script into its own page (top frame, app://localhost
// only) before any page script runs. It defines one frozen global,
//
//   window.__VEXLO_IPC__.invoke(cmd, args)   -> Promise: the JSON result, or
//                                               rejects with the error text
//   window.__VEXLO_IPC__.listen(event, fn)   -> Promise<unlisten function>;
//                                               fn({event, id, payload})
//
// which the page's `invokeCommand` and `listenEvent` use. `cmd` is one of the
// application's commands ("log_line") or a shell operation
// ("plugin:opener|open_url"). Calls travel as JSON text through the script
// message handler "vexlo": {"token", "id", "cmd", "args"} (or "rawBytes": true
// for a byte body). The token is made fresh for every process and known only to
// the injected script, so a page from elsewhere cannot speak for the launcher's
// page. Answers and events come back as scripts the window evaluates in its
// page, always on the GTK main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vexlo::shell {

inline constexpr std::string_view kScriptMessageHandler = "vexlo";

// The script injected into the launcher's page. dev_origin, when not empty,
// is a development server's origin that also gets the bridge.
std::string bridge_script(std::string_view token, std::string_view dev_origin);

struct BridgeMessage {
    std::string token;
    uint64_t id = 0;
    std::string cmd;
    std::string args;  // JSON text of the arguments object ("{}" when none)
    bool raw_bytes = false;
};

// Reads one posted message; malformed messages are refused and get no answer.
[[nodiscard]] std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// The script that settles the page's pending call: result is JSON text when
// ok, else the error text (delivered as a string).
std::string answer_script(uint64_t id, bool ok, std::string_view body);

// The script that hands an event with its JSON payload to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace vexlo::shell
