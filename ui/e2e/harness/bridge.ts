// The test bridge: the same window.__VEXLO_IPC__ the launcher's window injects
// (src/shell/bridge.cpp), but its calls travel through a Playwright binding to
// the harness, which hands commands to the command host and answers the
// shell's own operations itself.

// Runs in the page before its scripts, on every load (reloads included).
export const bridgeInitScript = `(() => {
  if (window.top !== window || window.__VEXLO_IPC__) return;
  const call = window.__vexloHarnessInvoke;
  let nextId = 1;
  const handlers = new Map();
  // A failed call rejects as in the window: an Error with the text and its kind.
  function failure(text, kind) {
    const error = new Error(String(text));
    Object.defineProperty(error, "kind", { value: typeof kind === "string" ? kind : "failed", enumerable: true });
    return error;
  }
  function invoke(cmd, args) {
    const name = String(cmd);
    const payload = args === undefined || args === null ? {} : args;
    return call(name, payload).then((r) => (r.ok ? r.value : Promise.reject(failure(r.error, r.kind))));
  }
  function listen(event, handler) {
    const handlerId = nextId++;
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(handlerId, handler);
    return invoke("plugin:event|listen", { event, handler: handlerId }).then(() => () => {
      const forEvent = handlers.get(event);
      if (forEvent) forEvent.delete(handlerId);
      invoke("plugin:event|unlisten", { event, eventId: handlerId }).catch(() => {});
    });
  }
  const ipc = { invoke, listen };
  Object.defineProperty(ipc, "_event", { value: (event, payload) => {
    const forEvent = handlers.get(event);
    if (!forEvent) return;
    forEvent.forEach((fn, id) => {
      try { fn({ event, id, payload }); } catch (e) { console.error(e); }
    });
  } });
  Object.freeze(ipc);
  Object.defineProperty(window, "__VEXLO_IPC__", { value: ipc, writable: false, configurable: false });

  // Links meant for the system browser go to the opener, as in the window.
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest("a") : null;
    if (!a || !a.href) return;
    let url;
    try { url = new URL(a.href); } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch((err) => console.error(err));
  });
})();`;

export type BridgeAnswer = { ok: true; value: unknown } | { ok: false; error: unknown; kind: string };
