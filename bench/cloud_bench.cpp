// 1,000 `cloud::get_auth` calls in a row over the shared client: the median and 99th-percentile
// latency, and how many connections the client opened for them (one, when connections are
// reused). Twice: against a fixed-reply HTTPS server on 127.0.0.1 (the client's own cost), and
// against the local cloud service in process (GET /devices of a signed-in account: its route, its
// token check and its SQLite store included).
//
//   cmake --build build --target cloud_bench && build/bin/cloud_bench [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "cloud_service.h"
#include "https_test_server.h"
#include "test_support.h"

namespace {

// `calls` GET /devices with `token` against `base_url`; false when one fails.
bool measure(const char* against, int calls, const std::string& base_url, const std::filesystem::path& ca,
             const std::string& token) {
  auto client = cloud::Client::make({base_url, ca, cloud::kTotalTimeout});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return false;
  }
  cloud::configure(*client);
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = cloud::get_auth("/devices", token);
    const auto end = std::chrono::steady_clock::now();
    if (!reply) {
      std::fprintf(stderr, "call %d failed: %s\n", i, reply.error().message.c_str());
      return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf("%s\n  get_auth calls: %d\n  median latency: %.3f ms\n  p99 latency: %.3f ms\n"
              "  connections opened: %llu\n",
              against, calls, at(0.5), at(0.99), static_cast<unsigned long long>((*client)->connections_opened()));
  cloud::configure(nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  testsupport::TempDir dir;
  const auto certs = testsupport::make_certificates(dir.path());
  {
    testsupport::HttpsTestServer server(certs);
    server.reply(200, R"({"devices":[{"id":"1","name":"Studio Mac"}],"max":3})");
    if (!measure("fixed-reply HTTPS server", calls, server.base_url(), certs.ca_pem, "bench-token")) return 1;
  }
  kelvane_cloud::Options options;
  options.state_dir = dir.path() / "service";
  auto service = kelvane_cloud::Service::start(std::move(options));
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().c_str());
    return 1;
  }
  auto user = (*service)->seed_user("bench@example.com", "bench password 1");
  if (!user) {
    std::fprintf(stderr, "%s\n", user.error().c_str());
    return 1;
  }
  return measure("local cloud service (GET /devices)", calls, (*service)->base_url(), (*service)->ca_certificate(),
                 user->token)
             ? 0
             : 1;
}
