// HelperHealth.json as the desktop program reads it: whatever the helper's file holds, the decode
// is all or nothing, an accepted heartbeat has a finite time, and both freshness tests answer for
// any time taken from the input without fault.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blocking/helper_status.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  auto health = blocking::parse_helper_health(input);
  if (!health) return 0;
  FUZZ_CHECK(std::isfinite(health->updatedAtMs));

  double now = 1'800'000'000'000;
  if (size >= sizeof now) std::memcpy(&now, data, sizeof now);
  const bool fresh = blocking::heartbeat_in_fresh_window(*health, now);
  const bool recent = blocking::heartbeat_in_probe_window(*health, now);
  // A fresh heartbeat is younger than the window, so it is recent too unless stamped before 1970.
  if (fresh && health->updatedAtMs > 0) FUZZ_CHECK(recent);
  return 0;
}
