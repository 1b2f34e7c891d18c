// The local cloud service run in process for the study-room tests, with this Mac's cloud client
// pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "cloud/client.h"
#include "cloud_service.h"

namespace testsupport {

// The local cloud service in process (test controls on, state under `state_dir`, its clock
// `clock` or the system's), with the cloud client of this Mac pointed at it. The caller clears
// the client (`cloud::configure(nullptr)`) when it is done.
inline std::unique_ptr<kelvane_cloud::Service> start_room_service(const std::filesystem::path& state_dir,
                                                                 std::function<std::int64_t()> clock = {}) {
  kelvane_cloud::Options options;
  options.state_dir = state_dir;
  options.test_control = true;
  options.fast_password_hashing = true;
  options.clock = std::move(clock);
  auto started = kelvane_cloud::Service::start(options);
  EXPECT_TRUE(started.has_value()) << started.error();
  if (!started) return nullptr;
  auto client = cloud::Client::make({(*started)->base_url(), (*started)->ca_certificate(), std::chrono::seconds(20)});
  EXPECT_TRUE(client.has_value()) << client.error();
  if (!client) return nullptr;
  cloud::configure(*client);
  return std::move(*started);
}

}  // namespace testsupport
