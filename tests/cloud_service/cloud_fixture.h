// A local cloud service in process, on a free port with its own state folder, and an HTTPS
// client that trusts only the service's CA.
#pragma once

#include <httplib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud_service.h"
#include "test_support.h"

namespace cloudtest {

using Json = nlohmann::json;

struct Res {
  int status = 0;  // 0: no reply
  Json body;       // null when the body is empty or not JSON
  std::string raw;
  std::string content_type;
  std::string retry_after;  // the Retry-After header, when there is one
};

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(kelvane_cloud::Options extra = {}) {
    extra.state_dir = state_dir();
    extra.test_control = true;
    extra.fast_password_hashing = fast_hashing;
    if (!extra.clock) extra.clock = [this] { return now_ms; };
    if (!network_clients && !extra.client_key) {
      extra.client_key = [](std::string_view address) { return std::string(address); };
    }
    auto started = kelvane_cloud::Service::start(std::move(extra));
    ASSERT_TRUE(started) << started.error();
    svc = std::move(*started);
  }

  std::filesystem::path state_dir() const { return tmp.path() / "state"; }

  std::unique_ptr<httplib::SSLClient> client() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", svc->port());
    c->set_ca_cert_path(svc->ca_certificate().c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(10, 0);
    if (!client_address.empty()) c->set_interface(client_address);
    return c;
  }

  static kelvane_cloud::RouteOverride scripted(const std::string& path) {
    kelvane_cloud::RouteOverride o;
    o.path = path;
    return o;
  }

  // One request; a non-null `body` is sent as JSON.
  Res call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
           const std::string& token = "", const std::map<std::string, std::string>& headers = {}) const {
    auto c = client();
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    for (const auto& [k, v] : headers) h.emplace(k, v);
    std::string text = body ? body->dump() : std::string();
    httplib::Result r = method == "GET"      ? c->Get(path.c_str(), h)
                        : method == "DELETE" ? c->Delete(path.c_str(), h)
                        : method == "PUT"    ? c->Put(path.c_str(), h, text, "application/json")
                                             : c->Post(path.c_str(), h, text, "application/json");
    Res out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    out.content_type = r->get_header_value("Content-Type");
    out.retry_after = r->get_header_value("Retry-After");
    out.body = Json::parse(r->body, nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
  }

  Res api(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
          const std::string& token = "", const std::map<std::string, std::string>& headers = {}) const {
    return call(method, "/api" + path, body, token, headers);
  }

  kelvane_cloud::SeededUser seed(const std::string& email, bool verified = true,
                                 std::optional<int> max_devices = std::nullopt) {
    auto u = svc->seed_user(email, "password-123", verified, max_devices);
    EXPECT_TRUE(u) << (u ? "" : u.error());
    return u.value_or(kelvane_cloud::SeededUser{});
  }

  // The messages `mail.log` holds for the address.
  int mails_to(const std::string& email) const {
    std::ifstream log(svc->mail_log());
    int n = 0;
    for (std::string line; std::getline(log, line);) n += Json::parse(line)["to"] == email ? 1 : 0;
    return n;
  }

  Json device_body(const std::string& device_id, const std::string& name = "Study Mac") const {
    return Json{{"appVersion", "0.2.16"}, {"deviceId", device_id}, {"kind", "desktop"},
                {"name", name},           {"platform", "macos"}};
  }

  std::int64_t now_ms = 1'800'000'000'000;
  bool fast_hashing = true;  // Argon2id at its lowest cost
  // The loopback address requests leave from ("127.0.0.2"...): the service's budgets tell clients
  // apart by it, unless `network_clients` keeps the service's own rule (all of loopback is one
  // client). Empty: the system's choice, 127.0.0.1.
  std::string client_address;
  bool network_clients = false;
  testsupport::TempDir tmp;
  std::unique_ptr<kelvane_cloud::Service> svc;
};

}  // namespace cloudtest
