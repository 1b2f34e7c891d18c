// A fixture for end-to-end tests that need the whole chain: the real program signed in against the
// local cloud service, on a simulated Mac whose tools the application scan and the helper probe use,
// with the real helper started by the program (no launchctl). Also the page gestures these tests
// share: a click on a control found by its text and typing into a field found by its label.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud_service.h"
#include "program.h"
#include "test_support.h"

namespace e2e {

// The JavaScript that clicks the first enabled element of `selector` whose text is `text` (trimmed),
// or names it by aria-label; fails when there is none.
inline std::string click(const std::string& selector, const std::string& text) {
  const std::string t = Json(text).dump();
  return "const e = [...document.querySelectorAll(" + Json(selector).dump() +
         ")].find((x) => !x.disabled && (x.textContent.trim() === " + t + " || x.getAttribute('aria-label') === " + t +
         ")); if (!e) throw new Error('nothing to click: ' + " + t + "); e.click(); return true;";
}

// Types into an input found by its aria-label, as React sees typing.
inline std::string type(const std::string& label, const std::string& value) {
  return "const i = document.querySelector('input[aria-label=" + Json(label).dump() +
         "]'); if (!i) throw new Error('no field " + label +
         "'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set; set.call(i, " +
         Json(value).dump() + "); i.dispatchEvent(new Event('input', { bubbles: true })); return true;";
}

class SignedInMac : public testing::Test {
 protected:
  static constexpr const char* kEmail = "ada@example.com";
  static constexpr const char* kPassword = "pw-12345678";

  void SetUp() override {
    kelvane_cloud::Options o;
    o.state_dir = tmp.path() / "cloud";
    o.fast_password_hashing = true;
    auto started = kelvane_cloud::Service::start(std::move(o));
    ASSERT_TRUE(started.has_value()) << started.error();
    svc = std::move(*started);
    ASSERT_TRUE(svc->seed_user(kEmail, kPassword).has_value());
    fs::create_directories(support());
    std::ofstream(support() / "Settings.json")
        << Json{{"cloudBaseUrl", svc->base_url()}, {"cloudRootCertificate", svc->ca_certificate().string()}}.dump();
    const fs::path tools = tmp.path() / "tools";
    fs::create_directories(tools);
    for (const char* name : {"defaults", "sips", "macsim-pgrep"}) {
      const fs::path built = fs::path(KELVANE_BINARY_DIR) / "bin" / name;
      ASSERT_TRUE(fs::exists(built)) << built;
      fs::create_symlink(built, tools / name);
    }
    ASSERT_EQ(ctl({"install-tools", "--from", tools.string()}).second, 0);
  }

  fs::path home() const { return tmp.path() / "home"; }
  fs::path root() const { return tmp.path() / "mac"; }
  fs::path support() const { return home() / "Library/Application Support/in.kelvane.desktop"; }
  std::pair<std::string, int> ctl(std::vector<std::string> args) {
    return e2e::macsimctl(root(), std::move(args), tmp.path() / "ctl.out");
  }
  static bool shows(Program& app, const std::string& text) {
    return app.eval("return document.body.textContent.includes(" + Json(text).dump() + ")") == true;
  }

  // The program on the simulated Mac, rendered, with its helper projecting.
  std::unique_ptr<Program> launch() {
    auto app = std::make_unique<Program>(Program::Options{home(), true, out.path(), "kelvane"},
                                         Program::Launch{std::nullopt, {"KELVANE_MAC_ROOT=" + root().string()}});
    app->wait_rendered();
    app->wait_helper_projecting(support());
    return app;
  }

  // Signed in to the program's account (the account screens have tests of their own), then the
  // page starts afresh on Home of a returning installation, with the tutorials seen (their frame is
  // on the product's web site, which tests never reach).
  void sign_in(Program& app) {
    const Json user = app.eval("return await window.__KELVANE__.invoke('auth_login', " +
                               Json{{"email", kEmail}, {"password", kPassword}}.dump() + ")");
    ASSERT_EQ(user["email"], kEmail) << user;
    app.eval(R"JS(localStorage.setItem('kelvane.onboarding.v2', JSON.stringify({ state: { submitted: true }, version: 0 }));
                 localStorage.setItem('kelvane.tuto.home.v1', '1'); localStorage.setItem('kelvane.tuto.schedules.v1', '1');
                 setTimeout(() => location.reload(), 0); return true;)JS");
    app.poll_until(
        [&] {
          try {
            return app.eval("return !!document.querySelector('nav[aria-label=Sidebar]') && document.body.textContent.includes('Add blocklist')") ==
                   true;
          } catch (const std::exception&) {
            return false;  // the page is reloading
          }
        },
        std::chrono::seconds(60), "Home never showed");
  }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
  std::unique_ptr<kelvane_cloud::Service> svc;
};

}  // namespace e2e
