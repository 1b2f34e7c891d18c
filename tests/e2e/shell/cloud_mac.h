// One Mac of a user for the end-to-end scenarios with the local cloud service: its own HOME,
// simulated Mac and private session bus (whose notification daemon the test plays), the real
// program run from its Kelvane.app (or the build's) pointed at the service, and the page's
// commands invoked through the test control socket.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud_service.h"
#include "notification_daemon.h"
#include "program.h"

namespace e2e {

namespace fs = std::filesystem;

inline constexpr const char* kPassword = "pw-12345678";

// The local cloud service in this process, its state under `dir`: fast password hashing and the
// test control the scenarios drive it by. Null (with a failed expectation) when it cannot start.
inline std::unique_ptr<kelvane_cloud::Service> start_cloud(const fs::path& dir) {
  kelvane_cloud::Options options;
  options.state_dir = dir;
  options.test_control = true;
  options.fast_password_hashing = true;
  auto started = kelvane_cloud::Service::start(std::move(options));
  EXPECT_TRUE(started.has_value()) << (started ? std::string() : started.error());
  return started ? std::move(*started) : nullptr;
}

// One Mac of the user: HOME, simulated Mac, a private bus with the test's notification daemon.
struct Mac {
  Mac(const fs::path& base, std::string id) : name(std::move(id)), dir(base / name) {
    fs::create_directories(home());
    fs::create_directories(dir / "bus");
    // A keyring started on demand by the bus would keep its items under the bus's HOME.
    daemon = std::make_unique<testsupport::FakeDaemon>(dir / "bus", std::vector<std::string>{"HOME=" + home().string()});
  }
  fs::path home() const { return dir / "home"; }
  fs::path root() const { return dir / "mac"; }
  fs::path support() const { return home() / "Library" / "Application Support" / "in.kelvane.desktop"; }

  std::string ctl(std::vector<std::string> args) const {
    const std::string what = args.empty() ? std::string() : args[0];
    auto [text, status] = e2e::macsimctl(root(), std::move(args), dir / "ctl.out");
    EXPECT_EQ(status, 0) << what;
    return text;
  }

  // The program as `make run` installs it, pointed at `svc`.
  void prepare(const kelvane_cloud::Service& svc, const std::string& computer_name, bool bundle) {
    ctl({"install-tools"});
    ctl({"hardware", "set", "computerName", computer_name});
    if (bundle) {
      ctl({"launchd", "throttle", "300"});
      ASSERT_EQ(ctl({"install-app", (fs::path(KELVANE_BINARY_DIR) / "Kelvane.app").string()}), "installed\n");
      const fs::path permission = root() / "Library" / "Preferences" / "Notifications" / "in.kelvane.desktop";
      fs::create_directories(permission.parent_path());
      std::ofstream(permission) << "granted\n";
    }
    bundled = bundle;
    fs::create_directories(support());
    std::ofstream(support() / "Settings.json")
        << Json{{"cloudBaseUrl", svc.base_url()}, {"cloudRootCertificate", svc.ca_certificate().string()}}.dump();
  }

  Program& start() {
    app.reset();
    std::optional<fs::path> exe;
    if (bundled) exe = root() / "Applications" / "Kelvane.app" / "Contents" / "MacOS" / "kelvane";
    app = std::make_unique<Program>(
        Program::Options{home(), true, dir / "out", "kelvane"},
        Program::Launch{exe, {"KELVANE_MAC_ROOT=" + root().string(), "DBUS_SESSION_BUS_ADDRESS=" + daemon->address()}});
    app->wait_ready();
    return *app;
  }

  Json call(const std::string& cmd, const Json& args = Json::object()) {
    const Json answer = app->eval(settle(cmd, args));
    EXPECT_EQ(answer[0], true) << name << " " << cmd << ": " << answer;
    return answer[1];
  }

  void sign_in(const std::string& email) {
    const Json user = call("auth_login", {{"email", email}, {"password", kPassword}});
    ASSERT_EQ(user["email"], email) << user;
  }

  void shut_down() {
    app.reset();
    if (bundled) ctl({"launchd", "shutdown"});
  }

  std::string name;
  fs::path dir;
  std::unique_ptr<testsupport::FakeDaemon> daemon;
  std::unique_ptr<Program> app;
  bool bundled = false;
};

}  // namespace e2e
