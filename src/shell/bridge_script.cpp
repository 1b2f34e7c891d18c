// The page-side half of the bridge: two scripts injected at document start into the top frame
// when it shows the page's own origin.
//
// The channel script runs in a script world of its own (kBridgeWorld), the only world where the
// message channel to native code exists, and holds the bridge token. Page scripts, and every
// frame's scripts, run in the page's world: they can reach neither the channel nor the token,
// nor plant anything (prototype setters, `toJSON`) in the objects of the channel's world. It
// takes requests as text from the page's world through a DOM event, builds each message by
// concatenation with a serialiser of its own (own keys only, no `toJSON`, no prototype
// consulted), refuses one longer than kMaxBridgeMessageBytes in UTF-8 before anything crosses to
// native code, and hands each reply back as text through another DOM event. It installs itself only in
// the top frame.
//
// The page script, in the page's world, gives the page `window.__KELVANE__`:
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
// Between the two worlds: the page script dispatches "kelvane:bridge-request" on the document
// with the text "{call id}\n{JSON of {cmd, args} or {cmd, bytes (base64)}}"; the channel script
// takes it (it cancels the event, which tells the page script that the channel is there) and
// later dispatches "kelvane:bridge-reply" with "{call id}\n{reply JSON}".
#include <string>

#include "shell/bridge.h"

namespace shell {

namespace {

constexpr std::string_view kChannelScript = R"JS((() => {
  "use strict";
  const ORIGIN = "@ORIGIN@";
  const TOKEN = "@TOKEN@";
  const MAX = @MAX@;
  const TOO_LARGE = "@TOO_LARGE@";
  if (window.top !== window.self || window.location.origin !== ORIGIN) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kelvane;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const quote = JSON.stringify;  // only ever given a string, for which no toJSON is looked up
  const isArray = Array.isArray;
  const keysOf = Object.keys;
  const finite = Number.isFinite;
  const doc = document;
  const send = doc.dispatchEvent.bind(doc);
  const Custom = CustomEvent;

  // JSON text of a value parsed from JSON text: own keys only; no toJSON, getter or prototype.
  function encode(v) {
    if (v === null) return "null";
    switch (typeof v) {
      case "string":
        return quote(v);
      case "number":
        return finite(v) ? "" + v : "null";
      case "boolean":
        return v ? "true" : "false";
      case "object": {
        let s = "";
        if (isArray(v)) {
          for (let i = 0; i < v.length; i++) s += (i ? "," : "") + encode(v[i]);
          return "[" + s + "]";
        }
        const keys = keysOf(v);
        for (let i = 0; i < keys.length; i++) s += (i ? "," : "") + quote(keys[i]) + ":" + encode(v[keys[i]]);
        return "{" + s + "}";
      }
      default:
        return "null";
    }
  }

  const utf8Length = @UTF8_LENGTH@;

  const answer = (id, text) => send(new Custom("kelvane:bridge-reply", { detail: id + "\n" + text }));
  const fail = (id, why) => answer(id, '{"ok":false,"error":' + quote("" + why) + "}");

  doc.addEventListener("kelvane:bridge-request", (e) => {
    const text = e.detail;
    if (typeof text !== "string") return;
    const nl = text.indexOf("\n");
    const id = nl > 0 && nl <= 16 ? text.slice(0, nl) : "";
    if (!/^[0-9]+$/.test(id)) return;
    e.preventDefault();
    // A string has at least as many UTF-8 bytes as UTF-16 units: a longer one is refused unread.
    if (text.length - nl - 1 > MAX) return fail(id, TOO_LARGE);
    let message;
    try {
      const req = parse(text.slice(nl + 1));
      if (req === null || typeof req !== "object" || typeof req.cmd !== "string") {
        return fail(id, "invoke: the command name must be a string");
      }
      message = '{"token":' + quote(TOKEN) + ',"cmd":' + quote(req.cmd);
      if (typeof req.bytes === "string") message += ',"bytes":' + quote(req.bytes);
      else message += ',"args":' + (req.args === undefined ? "{}" : encode(req.args));
      message += "}";
    } catch (err) {
      return fail(id, "invoke: unreadable request");
    }
    if (utf8Length(message, MAX) > MAX) return fail(id, TOO_LARGE);
    post(message).then(
      (reply) => answer(id, typeof reply === "string" ? reply : '{"ok":false,"error":"invoke: unreadable reply"}'),
      (err) => fail(id, (err && err.message) || err)
    );
  });
})();
)JS";

// The length of a string in UTF-8 as it crosses to native code (a lone surrogate becomes U+FFFD,
// three bytes); counting stops once past `limit`.
constexpr std::string_view kUtf8Length = R"JS((function (s, limit) {
    let n = 0;
    for (let i = 0; i < s.length && n <= limit; i++) {
      const c = s.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        n += 4;
        i++;
      } else n += 3;
    }
    return n;
  }))JS";

constexpr std::string_view kPageScript = R"JS((() => {
  "use strict";
  const ORIGIN = "@ORIGIN@";
  const SETTINGS = Object.freeze(@SETTINGS@);
  if (window.top !== window.self || window.location.origin !== ORIGIN) return;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseCtor = Promise;
  const doc = document;
  const send = doc.dispatchEvent.bind(doc);
  const Custom = CustomEvent;

  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  const pending = new Map();
  let nextCall = 1;
  doc.addEventListener("kelvane:bridge-reply", (e) => {
    const text = e.detail;
    if (typeof text !== "string") return;
    const nl = text.indexOf("\n");
    const id = Number(text.slice(0, nl));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let r;
    try {
      r = parse(text.slice(nl + 1));
    } catch (err) {
      call.reject("invoke: unreadable reply");
      return;
    }
    if (r.ok) call.resolve(r.value);
    else call.reject(r.error);
  });

  function invoke(cmd, args) {
    return new PromiseCtor((resolve, reject) => {
      if (typeof cmd !== "string") {
        reject("invoke: the command name must be a string");
        return;
      }
      let body;
      try {
        if (args instanceof ArrayBuffer) {
          body = stringify({ cmd, bytes: toBase64(new Uint8Array(args)) });
        } else if (ArrayBuffer.isView(args)) {
          body = stringify({ cmd, bytes: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) });
        } else {
          body = stringify({ cmd, args: args === undefined ? {} : args });
        }
      } catch (e) {
        reject("invoke: the arguments are not JSON: " + e);
        return;
      }
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const taken = !send(new Custom("kelvane:bridge-request", { detail: id + "\n" + body, cancelable: true }));
      if (!taken) {
        pending.delete(id);
        reject("invoke: the native bridge is not available");
      }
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

std::string channel_script(std::string_view token, std::string_view origin) {
  std::string script(kChannelScript);
  replace_all(script, "@ORIGIN@", origin);
  replace_all(script, "@TOKEN@", token);
  replace_all(script, "@MAX@", std::to_string(kMaxBridgeMessageBytes));
  replace_all(script, "@TOO_LARGE@", kTooLargeText);
  replace_all(script, "@UTF8_LENGTH@", kUtf8Length);
  return script;
}

std::string_view utf8_length_function() { return kUtf8Length; }

std::string page_script(std::string_view origin, const json::Ordered& page_settings) {
  std::string script(kPageScript);
  replace_all(script, "@ORIGIN@", origin);
  // An ASCII-only JSON object literal is a valid script expression; inserted last, so nothing in it
  // is taken for a placeholder.
  const json::Ordered settings = page_settings.is_object() ? page_settings : json::Ordered::object();
  replace_all(script, "@SETTINGS@", settings.dump(-1, ' ', true, json::Ordered::error_handler_t::replace));
  return script;
}

}  // namespace shell
