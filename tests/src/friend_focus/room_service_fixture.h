// The local cloud service run in process for the study-room tests, with this Mac's cloud client
// pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/client.h"
#include "cloud_service.h"

namespace testsupport {

// The local cloud service in process (test controls on, state under `state_dir`, its clock
// `clock` or the system's, events `event_page_size` to a page or the service's own size), with
// the cloud client of this Mac pointed at it. The caller clears the client
// (`cloud::configure(nullptr)`) when it is done.
inline std::unique_ptr<kelvane_cloud::Service> start_room_service(const std::filesystem::path& state_dir,
                                                                 std::function<std::int64_t()> clock = {},
                                                                 std::optional<int> event_page_size = {}) {
  kelvane_cloud::Options options;
  options.state_dir = state_dir;
  options.test_control = true;
  options.fast_password_hashing = true;
  options.clock = std::move(clock);
  if (event_page_size) options.event_page_size = *event_page_size;
  auto started = kelvane_cloud::Service::start(options);
  EXPECT_TRUE(started.has_value()) << started.error();
  if (!started) return nullptr;
  auto client = cloud::Client::make({(*started)->base_url(), (*started)->ca_certificate(), std::chrono::seconds(20)});
  EXPECT_TRUE(client.has_value()) << client.error();
  if (!client) return nullptr;
  cloud::configure(*client);
  return std::move(*started);
}

// Scripts the service's answer for `method` on a room-API `path` (under /api), changed by `set`.
inline void script_route(kelvane_cloud::Service& svc, const std::string& method, const std::string& path,
                         const std::function<void(kelvane_cloud::RouteOverride&)>& set) {
  kelvane_cloud::RouteOverride o;
  o.method = method;
  o.path = "/api" + path;
  set(o);
  svc.add_override(std::move(o));
}

}  // namespace testsupport
