#include "shell/bridge.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace vexlo::shell {

namespace {

// A JS string literal for any text (JSON strings are JS strings; U+2028 and
// U+2029 are escaped by the ASCII-only dump).
std::string js_string(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Runs in the page before its own scripts. Everything it keeps lives in this
// closure; the page sees only the frozen invoke/listen object.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  var devOrigin = __DEV_ORIGIN__;
  if (window.top !== window) return;
  if (location.protocol !== "app:" && !(devOrigin && location.origin === devOrigin)) return;
  if (window.__VEXLO_IPC__) return;
  var token = __TOKEN__;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__HANDLER__;
  if (!channel) return;
  var nextId = 1;
  var pending = new Map();
  var handlers = new Map();
  function post(message) { channel.postMessage(JSON.stringify(message)); }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var message = { token: token, id: id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.rawBytes = true;
      else message.args = args === undefined || args === null ? {} : args;
      try { post(message); } catch (e) { pending.delete(id); reject(String(e)); }
    });
  }
  function listen(event, handler) {
    var handlerId = nextId++;
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(handlerId, handler);
    return invoke("plugin:event|listen", { event: event, handler: handlerId }).then(function () {
      return function () {
        var forEvent = handlers.get(event);
        if (forEvent) forEvent.delete(handlerId);
        invoke("plugin:event|unlisten", { event: event, eventId: handlerId }).catch(function () {});
      };
    });
  }
  var ipc = { invoke: invoke, listen: listen };
  Object.defineProperty(ipc, "_answer", { value: function (id, ok, body) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(body); else call.reject(body);
  } });
  Object.defineProperty(ipc, "_event", { value: function (event, payload) {
    var forEvent = handlers.get(event);
    if (!forEvent) return;
    forEvent.forEach(function (fn, id) {
      try { fn({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
    });
  } });
  Object.freeze(ipc);
  Object.defineProperty(window, "__VEXLO_IPC__", { value: ipc, writable: false, configurable: false });

  // Links meant for the system browser: target="_blank", or a click with Ctrl
  // or Shift, to http, https, mailto or tel addresses.
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target instanceof Element ? e.target.closest("a") : null;
    if (!a || !a.href) return;
    var url;
    try { url = new URL(a.href); } catch (err) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function (err) { console.error(err); });
  });
})();
)JS";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view dev_origin) {
    std::string s(kBridgeTemplate);
    replace_all(s, "__DEV_ORIGIN__", js_string(dev_origin));
    replace_all(s, "__TOKEN__", js_string(token));
    replace_all(s, "__HANDLER__", kScriptMessageHandler);
    return s;
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("mensagem da página ilegível"));
    auto token = j.find("token");
    auto id = j.find("id");
    auto cmd = j.find("cmd");
    if (token == j.end() || !token->is_string() || id == j.end() || !id->is_number_unsigned() || cmd == j.end() ||
        !cmd->is_string())
        return std::unexpected(std::string("mensagem da página incompleta"));
    BridgeMessage m;
    m.token = token->get<std::string>();
    m.id = id->get<uint64_t>();
    m.cmd = cmd->get<std::string>();
    if (auto raw = j.find("rawBytes"); raw != j.end() && raw->is_boolean() && raw->get<bool>()) {
        m.raw_bytes = true;
    } else if (auto args = j.find("args"); args != j.end()) {
        m.args = args->dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
        m.args = "{}";
    }
    return m;
}

std::string answer_script(uint64_t id, bool ok, std::string_view body) {
    // A result is JSON already; an error is text and becomes a string.
    std::string value = ok ? std::string(body.empty() ? "null" : body) : js_string(body);
    return fmt::format("window.__VEXLO_IPC__ && window.__VEXLO_IPC__._answer({}, {}, {});", id, ok ? "true" : "false",
                       value);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    return fmt::format("window.__VEXLO_IPC__ && window.__VEXLO_IPC__._event({}, {});", js_string(event),
                       payload_json.empty() ? std::string_view("null") : payload_json);
}

}  // namespace vexlo::shell
