// Drives the page of a running program as its user does: a control is found by its role and its
// visible name (its aria-label or its text), a field by its label or placeholder, and then clicked,
// typed into or sent a key, through the test control socket. A text can be named by its dictionary
// key (`text("auth.sign_in")`), which reads in the page's current language. Every wait polls a
// condition under a deadline; none sleeps a fixed time.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "program.h"

namespace e2e {

// A JavaScript expression naming a text: a literal, or the dictionary's text for a key in the
// page's language (with `{name}` placeholders filled from `params`).
struct Text {
  std::string js;
};
inline Text literal(const std::string& s) { return {Json(s).dump()}; }
inline Text text(const std::string& key, const Json& params = Json::object()) {
  return {"T(" + Json(key).dump() + ", " + params.dump() + ")"};
}

class PageDriver {
 public:
  explicit PageDriver(Program& app, std::chrono::milliseconds deadline = std::chrono::seconds(60))
      : app_(app), deadline_(deadline) {}

  // Runs `body` (the body of an async function) with the helpers below in scope.
  Json run(const std::string& body) { return app_.eval(std::string(kPrelude) + body); }

  // Whether a visible, enabled element of `selector` is named `name`.
  bool has(const std::string& selector, const Text& name) {
    return run("return !!find(" + Json(selector).dump() + ", " + name.js + ");") == true;
  }
  // Clicks the first visible, enabled element of `selector` named `name` (or, with `part`, whose
  // text holds it), once there is one.
  void click(const std::string& selector, const Text& name, bool part = false) {
    wait([&] {
      return run("const e = find(" + Json(selector).dump() + ", " + name.js + ", " + (part ? "true" : "false") +
                 "); if (!e) return false; e.click(); return true;") == true;
    }, "nothing to click: " + selector + " " + name.js);
  }
  // Clicks it again (when it is there) until `done`: a control may ignore clicks while its screen
  // is still coming in.
  template <class F>
  void click_until(const std::string& selector, const Text& name, F done, const std::string& what) {
    wait([&] {
      if (done()) return true;
      run("const e = find(" + Json(selector).dump() + ", " + name.js + "); if (e) e.click(); return true;");
      const auto until = Clock::now() + std::chrono::seconds(3);
      while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return false;
    }, what);
  }
  void click_button(const Text& name) { click("button, [role=button], a, [role=radio], [role=switch], [role=tab]", name); }

  // Types `value` into the field named `name` (label, aria-label or placeholder), once it is
  // enabled, as React sees typing.
  void type(const Text& name, const std::string& value) {
    wait([&] {
      return run("const f = field(" + name.js + "); if (!f) return false; f.focus(); const proto = f instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype; Object.getOwnPropertyDescriptor(proto, 'value').set.call(f, " +
                 Json(value).dump() + "); f.dispatchEvent(new Event('input', { bubbles: true })); return true;") == true;
    }, "no field to type into: " + name.js);
  }
  // A key pressed on the focused element (or the page when nothing has the focus).
  void press(const std::string& key) {
    run("const t = document.activeElement ?? document.body; const o = { key: " + Json(key).dump() +
        ", bubbles: true, cancelable: true }; t.dispatchEvent(new KeyboardEvent('keydown', o)); t.dispatchEvent(new KeyboardEvent('keyup', o)); return true;");
  }

  // Whether the page shows `what` as a whole text of one element, or (with `part`) within one.
  bool shows(const Text& what, bool part = false) {
    return run("return shows(" + what.js + ", " + (part ? "true" : "false") + ");") == true;
  }
  void wait_shows(const Text& what, bool part = false) {
    wait([&] { return shows(what, part); }, "the page never showed " + what.js);
  }
  // The value of a JavaScript expression, evaluated with the helpers in scope.
  Json value(const std::string& expression) { return run("return " + expression + ";"); }

  // Polls `condition` (a throw counts as not yet: the page may be reloading) until the deadline.
  // The failure names what the page showed at the end.
  template <class F>
  void wait(F condition, const std::string& what) {
    try {
      app_.poll_until(
          [&] {
            try {
              return static_cast<bool>(condition());
            } catch (const std::exception&) {
              return false;
            }
          },
          deadline_, what.c_str());
    } catch (const std::runtime_error&) {
      std::string shown;
      try {
        shown = app_.eval("return document.body.innerText.slice(0, 2000)").dump();
      } catch (const std::exception& e) {
        shown = e.what();
      }
      throw std::runtime_error(what + "; the page showed: " + shown);
    }
  }

  Program& program() { return app_; }

 private:
  // Visible: laid out and not hidden. A name: the aria-label, else the text with its white space
  // folded. The dictionary is the page's own, read from its test handle.
  static constexpr const char* kPrelude = R"JS(
    const fold = (s) => (s ?? '').replace(/\s+/g, ' ').trim();
    const T = (key, params) => {
      const dict = window.__KELVANE_TEST__.stores.dictionary[document.documentElement.lang === 'fr' ? 'fr' : 'en'];
      let s = dict[key];
      if (s === undefined) throw new Error('no dictionary text ' + key);
      for (const [k, v] of Object.entries(params ?? {})) s = s.replaceAll('{' + k + '}', String(v));
      return s;
    };
    const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    const find = (selector, name, part) => [...document.querySelectorAll(selector)].find((e) =>
      !e.disabled && e.getAttribute('aria-disabled') !== 'true' && visible(e) &&
      (part ? fold(e.textContent).includes(fold(name))
            : fold(e.getAttribute('aria-label')) === fold(name) || fold(e.textContent) === fold(name)));
    const field = (name) => [...document.querySelectorAll('input, textarea')].find((e) =>
      !e.disabled && visible(e) && (e.getAttribute('aria-label') === name || e.placeholder === name ||
        (e.closest('label') && fold([...e.closest('label').childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join(' ')) === fold(name))));
    const shows = (what, part) => [...document.querySelectorAll('body *')].some((e) => visible(e) &&
      (part ? fold(e.textContent).includes(fold(what)) : fold(e.textContent) === fold(what) || fold(e.getAttribute('aria-label')) === fold(what)));
  )JS";

  Program& app_;
  std::chrono::milliseconds deadline_;
};

}  // namespace e2e
