/*
 * Writes the JavaScript that joins the page to the backend, and reads the messages it posts. The
 * page's script keeps a pending promise per call id and passes the call on as a DOM event; the
 * bridge's script adds the token and posts it as JSON. parse_bridge_message turns that text into a
 * BridgeMessage, and its id, given to answer_script, finds the promise again. Answer and event
 * scripts call a global that bridge_script's output defines, so they have to run in the same world
 * as that output.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace vexlo::shell {

namespace {

// A JS string literal for any text (JSON strings are JS strings; U+2028 and
// U+2029 are escaped by the ASCII-only dump).
std::string js_string(std::string_view text) {
    // Invalid UTF-8 becomes U+FFFD; under the default handler dump would throw, and an error text
    // with such bytes could not be delivered. The surrounding quotes belong to the result, so
    // templates and formats add none.
    return core::Json(std::string(text)).dump(-1, ' ', true, core::Json::error_handler_t::replace);
}

// The bridge proper runs in a script world of its own: the page's scripts
// share the document with it but none of its JavaScript, so they can neither
// read the token nor replace what the bridge calls (JSON, the channel).
// Everything it uses is taken at injection anyway, before any page script
// runs. It hears the page's calls as DOM events and hands back answers and
// backend events the same way, always as JSON text.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  var devOrigin = __DEV_ORIGIN__;
  if (window.top !== window) return;
  var ours = location.protocol === "app:" && location.host === "localhost";
  if (!ours && !(devOrigin && location.origin === devOrigin)) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.__HANDLER__;
  if (!channel) return;
  var token = __TOKEN__;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var isArray = Array.isArray;
  var postMessage = channel.postMessage.bind(channel);
  var dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  var listenTo = EventTarget.prototype.addEventListener.bind(window);
  var Custom = CustomEvent;
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  // A name with half a surrogate pair is no command, and would make the
  // message unreadable to the launcher: answer it here.
  var halfPair = /[\ud800-\udbff](?![\udc00-\udfff])|(?:^|[^\ud800-\udbff])[\udc00-\udfff]/;
  function settle(id, ok, body, kind) {
    var answer = [id, ok, body === undefined ? null : body];
    if (!ok) answer.push(typeof kind === "string" ? kind : "failed");
    dispatch(new Custom("__ANSWER_EVENT__", { detail: stringify(answer) }));
  }
  function emit(event, payload) {
    dispatch(new Custom("__BACKEND_EVENT__", { detail: stringify([event, payload === undefined ? null : payload]) }));
  }
  listenTo("__CALL_EVENT__", function (e) {
    var call;
    try { call = parse(e.detail); } catch (err) { return; }
    if (!isArray(call) || typeof call[0] !== "number" || typeof call[1] !== "string") return;
    var id = call[0], cmd = call[1];
    if (halfPair.test(cmd)) { settle(id, false, "Command " + cmd + " not found", "unknown_command"); return; }
    // The arguments travel as the JSON text the page made: the launcher reads
    // them with its own reader, so whatever they hold the call is answered.
    var message = { token: token, id: id, cmd: cmd };
    if (call[3] === true) message.rawBytes = true;
    else message.args = typeof call[2] === "string" ? call[2] : "{}";
    try { postMessage(stringify(message)); } catch (err) { settle(id, false, String(err), "failed"); }
  });
  define(window, "__BRIDGE_GLOBAL__", { value: freeze({ answer: settle, event: emit }) });
})();
)JS";

// Runs in the page's own world before its scripts: the frozen
// window.__VEXLO_IPC__ the page uses, which only turns calls into DOM events
// for the bridge and settles them from its answers. It knows no token.
constexpr std::string_view kPageTemplate = R"JS((function () {
  var devOrigin = __DEV_ORIGIN__;
  if (window.top !== window) return;
  var ours = location.protocol === "app:" && location.host === "localhost";
  if (!ours && !(devOrigin && location.origin === devOrigin)) return;
  if (window.__VEXLO_IPC__) return;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  var listenTo = EventTarget.prototype.addEventListener.bind(window);
  var Custom = CustomEvent;
  var ErrorType = Error;
  var define = Object.defineProperty;
  var nextId = 1;
  var pending = new Map();
  // A failed call rejects with an Error: the launcher's text as its message,
  // byte for byte, and the failure's kind ("cancelled", "io", ...) beside it.
  function failure(text, kind) {
    var error = new ErrorType(String(text));
    define(error, "kind", { value: typeof kind === "string" ? kind : "failed", enumerable: true });
    return error;
  }
  var handlers = new Map();
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var call = [id, String(cmd)];
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        call.push(null, true);
      } else {
        var text;
        try {
          text = stringify(args === undefined || args === null ? {} : args);
        } catch (e) {
          reject(failure(String(e), "invalid_argument"));
          return;
        }
        call.push(typeof text === "string" ? text : "null", false);
      }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch(new Custom("__CALL_EVENT__", { detail: stringify(call) }));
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
  listenTo("__ANSWER_EVENT__", function (e) {
    var answer;
    try { answer = parse(e.detail); } catch (err) { return; }
    var call = pending.get(answer[0]);
    if (!call) return;
    pending.delete(answer[0]);
    if (answer[1]) call.resolve(answer[2]); else call.reject(failure(answer[2], answer[3]));
  });
  listenTo("__BACKEND_EVENT__", function (e) {
    var delivered;
    try { delivered = parse(e.detail); } catch (err) { return; }
    var event = delivered[0];
    var forEvent = handlers.get(event);
    if (!forEvent) return;
    forEvent.forEach(function (fn, id) {
      try { fn({ event: event, id: id, payload: delivered[1] }); } catch (err) { console.error(err); }
    });
  });
  var ipc = Object.freeze({ invoke: invoke, listen: listen });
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

// Shared by the template that defines the object and the scripts that call it, so both sides use
// one name.
constexpr std::string_view kBridgeGlobal = "__vexloBridge";

// Needs a non-empty what: an empty one matches at every position and the loop would not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    // Resumes behind the inserted text, so a replacement containing the placeholder is not
    // expanded again: a match at 20 replaced by 5 characters continues at 25.
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

// Placeholders a template lacks are not found and change nothing, as with the handler and global
// names in the page template. __TOKEN__ is left standing for bridge_script to fill.
std::string fill_template(std::string_view tmpl, std::string_view dev_origin) {
    std::string s(tmpl);
    replace_all(s, "__DEV_ORIGIN__", js_string(dev_origin));
    replace_all(s, "__HANDLER__", kScriptMessageHandler);
    replace_all(s, "__CALL_EVENT__", "vexlo-ipc-call");
    replace_all(s, "__ANSWER_EVENT__", "vexlo-ipc-answer");
    replace_all(s, "__BACKEND_EVENT__", "vexlo-ipc-event");
    replace_all(s, "__BRIDGE_GLOBAL__", kBridgeGlobal);
    return s;
}

}  // namespace

// If posting throws, the finished script answers the call itself as failed, so the page's promise
// does not stay pending.
std::string bridge_script(std::string_view token, std::string_view dev_origin) {
    std::string s = fill_template(kBridgeTemplate, dev_origin);
    // Filled last, so that none of the other replacements runs over the token's text.
    replace_all(s, "__TOKEN__", js_string(token));
    return s;
}

// A call enters the pending map before its event goes out: dispatch is synchronous, and the bridge
// can answer from inside it. Settling removes the entry first, so a second answer with the same id
// does nothing. Calls and listeners share one counter from 1: a first listen takes 1 for its
// handler and 2 for the call that registers it.
std::string page_ipc_script(std::string_view dev_origin) { return fill_template(kPageTemplate, dev_origin); }

// Checks only the form: the token is copied out, not compared, so a success says nothing about who
// sent the message.
core::Result<BridgeMessage> parse_bridge_message(std::string_view text) {
    // The envelope is shallow by construction; the arguments inside it stay
    // text until the command's own argument reader takes them.
    auto doc = core::parse_json_strict(text);
    if (!doc || !doc->root.is_object()) return core::fail_with("mensagem da página ilegível");
    const core::Json& j = doc->root;
    auto token = j.find("token");
    auto id = j.find("id");
    auto cmd = j.find("cmd");
    // The id must be an unsigned whole number: 7 passes, -1 and 1.5 are refused. Testing the types
    // first also keeps the get calls below from throwing.
    if (token == j.end() || !token->is_string() || id == j.end() || !id->is_number_unsigned() || cmd == j.end() ||
        !cmd->is_string())
        return core::fail_with("mensagem da página incompleta");
    BridgeMessage m;
    m.token = token->get<std::string>();
    m.id = id->get<uint64_t>();
    m.cmd = cmd->get<std::string>();
    // A literal true wins over args, which is then not looked at and stays empty; any other
    // rawBytes value falls through to args.
    if (auto raw = j.find("rawBytes"); raw != j.end() && raw->is_boolean() && raw->get<bool>()) {
        m.raw_bytes = true;
    } else if (auto args = j.find("args"); args != j.end()) {
        if (!args->is_string()) return core::fail_with("mensagem da página incompleta");
        m.args = args->get<std::string>();
    } else {
        m.args = "{}";
    }
    return m;
}

// On success body goes in unquoted as a JavaScript expression, so it must be complete JSON. Id 7
// with an empty body ends in answer(7, true, null). The test in front makes the script do nothing
// where the global is missing.
std::string answer_script(uint64_t id, bool ok, std::string_view body, std::string_view kind) {
    // A result is JSON already; an error is text and becomes a string, its kind another.
    if (ok)
        return fmt::format("window.{0} && window.{0}.answer({1}, true, {2});", kBridgeGlobal, id,
                           body.empty() ? std::string_view("null") : body);
    // Quoting keeps quotes and line breaks in an error from ending the literal early: id 7, disk
    // full and io give answer(7, false, "disk full", "io").
    return fmt::format("window.{0} && window.{0}.answer({1}, false, {2}, {3});", kBridgeGlobal, id, js_string(body),
                       js_string(kind));
}

// The bridge passes the event on to the page, which calls the listeners under exactly that name
// and drops it when there are none. A listener that throws is logged and the rest still run.
std::string event_script(std::string_view event, std::string_view payload_json) {
    return fmt::format("window.{0} && window.{0}.event({1}, {2});", kBridgeGlobal, js_string(event),
                       payload_json.empty() ? std::string_view("null") : payload_json);
}

}  // namespace vexlo::shell
