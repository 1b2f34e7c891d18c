// BlockStats.json as the desktop program reads it: whatever the helper's file holds, the decode is
// all or nothing, and accepted counters reach the page as JSON that reads back as the same
// counters.
#include <cstddef>
#include <cstdint>

#include "blocking/helper_status.h"
#include "fuzz_support.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stats = blocking::parse_block_stats(fuzz::text(data, size));
  if (!stats) return 0;
  auto reply = json::dump_file_text(stats->to_json());
  FUZZ_CHECK(reply.has_value());
  auto back = blocking::parse_block_stats(*reply);
  FUZZ_CHECK(back.has_value() && *back == *stats);
  return 0;
}
