// 1,000 `cloud::get_auth` calls in a row against an HTTPS server on 127.0.0.1 (certificates made
// at start): the median and 99th-percentile latency, and how many connections the shared client
// opened for them (one, when connections are reused).
//
//   cmake --build build --target cloud_bench && build/bin/cloud_bench [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cloud/client.h"
#include "https_test_server.h"
#include "test_support.h"

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  testsupport::TempDir dir;
  const auto certs = testsupport::make_certificates(dir.path());
  testsupport::HttpsTestServer server(certs);
  server.reply(200, R"({"devices":[{"id":"1","name":"Studio Mac"}],"max":3})");
  auto client = cloud::Client::make({server.base_url(), certs.ca_pem, cloud::kTotalTimeout});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  cloud::configure(*client);

  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = cloud::get_auth("/devices", "bench-token");
    const auto end = std::chrono::steady_clock::now();
    if (!reply) {
      std::fprintf(stderr, "call %d failed: %s\n", i, reply.error().message.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf("get_auth calls: %d\nmedian latency: %.3f ms\np99 latency: %.3f ms\n"
              "connections opened: %llu\n",
              calls, at(0.5), at(0.99), static_cast<unsigned long long>((*client)->connections_opened()));
  cloud::configure(nullptr);
  return 0;
}
