// The page-side half of the bridge, injected at document start into the top frame when it shows
// the page's own origin. It gives the page `window.__KELVANE__`:
//
//   invoke(command, args)            → Promise: resolves with the reply, rejects with the error
//                                      value (a string for command failures); `args` is a JSON
//                                      object, or an ArrayBuffer / typed array for a byte payload
//   event.listen(name, handler)      → Promise<unlisten function>; handler({event, id, payload})
//   event.unlisten(name, id)         → Promise
//   window.setBadgeCount(n | null), window.minimize(), window.close(), window.startDragging(),
//   window.toggleMaximize()          → Promise
//   app.getVersion(), app.getName(), app.getIdentifier() → Promise<string>
//   process.restart()                → Promise
//   settings                         → frozen {webDomain, faviconHost, soundHost}: the deployment's
//                                      settings the page needs, as read at start-up (strings)
//
// An element carrying the attribute `data-kelvane-drag-region` moves the window when pressed on
// its own background and toggles maximise on a double press.
//
// The token stays inside this closure: frames of other origins can reach the message channel,
// but without the token native code answers them nothing.
#include <string>

#include "shell/bridge.h"

namespace shell {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const ORIGIN = "@ORIGIN@";
  const TOKEN = "@TOKEN@";
  const SETTINGS = Object.freeze(@SETTINGS@);
  if (window.top !== window.self || window.location.origin !== ORIGIN) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kelvane;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseCtor = Promise;

  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function invoke(cmd, args) {
    return new PromiseCtor((resolve, reject) => {
      if (typeof cmd !== "string") {
        reject("invoke: the command name must be a string");
        return;
      }
      const msg = { token: TOKEN, cmd };
      if (args instanceof ArrayBuffer) {
        msg.bytes = toBase64(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        msg.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        msg.args = args === undefined ? {} : args;
      }
      let text;
      try {
        text = stringify(msg);
      } catch (e) {
        reject("invoke: the arguments are not JSON: " + e);
        return;
      }
      post(text).then(
        (reply) => {
          let r;
          try {
            r = parse(reply);
          } catch (e) {
            reject("invoke: unreadable reply");
            return;
          }
          if (r.ok) resolve(r.value);
          else reject(r.error);
        },
        (e) => reject(String((e && e.message) || e))
      );
    });
  }

  const listeners = new Map();
  let nextId = 1;

  function unlisten(event, id) {
    const forEvent = listeners.get(event);
    if (forEvent) {
      forEvent.delete(id);
      if (forEvent.size === 0) listeners.delete(event);
    }
    return invoke("plugin:event|unlisten", { event, id }).then(() => undefined);
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return PromiseCtor.reject("listen: the handler must be a function");
    return invoke("plugin:event|listen", { event }).then(() => {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => unlisten(event, id);
    });
  }

  function dispatch(text) {
    const { event, payload } = parse(text);
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const [id, handler] of [...forEvent]) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const windowOp = (op, args) => invoke("plugin:window|" + op, args || {}).then(() => undefined);
  const api = Object.freeze({
    invoke,
    event: Object.freeze({ listen, unlisten }),
    window: Object.freeze({
      setBadgeCount: (count) => windowOp("set_badge_count", { count: count === undefined ? null : count }),
      minimize: () => windowOp("minimize"),
      close: () => windowOp("close"),
      startDragging: () => windowOp("start_dragging"),
      toggleMaximize: () => windowOp("toggle_maximize"),
    }),
    app: Object.freeze({
      getVersion: () => invoke("plugin:app|version"),
      getName: () => invoke("plugin:app|name"),
      getIdentifier: () => invoke("plugin:app|identifier"),
    }),
    process: Object.freeze({ restart: () => invoke("plugin:process|restart") }),
    settings: SETTINGS,
  });
  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "__KELVANE__", { ...fixed, value: api });
  Object.defineProperty(window, "__KELVANE_EVENT__", { ...fixed, value: dispatch });

  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute("data-kelvane-drag-region")) return;
    e.preventDefault();
    if (e.detail === 2) api.window.toggleMaximize().catch(() => {});
    else api.window.startDragging().catch(() => {});
  });
})();
)JS";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view origin, const json::Ordered& page_settings) {
  std::string script(kScript);
  replace_all(script, "@ORIGIN@", origin);
  replace_all(script, "@TOKEN@", token);
  // An ASCII-only JSON object literal is a valid script expression; inserted last, so nothing in it
  // is taken for a placeholder.
  const json::Ordered settings = page_settings.is_object() ? page_settings : json::Ordered::object();
  replace_all(script, "@SETTINGS@", settings.dump(-1, ' ', true, json::Ordered::error_handler_t::replace));
  return script;
}

}  // namespace shell
