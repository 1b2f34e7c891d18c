// StudyRoom.json, written by the desktop program, and the helper's own StudyRoomState.json, which
// it reads back at start-up. The helper decodes whatever lies in either file strictly, and a record
// it accepts encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "helper/records.h"

namespace {

template <typename Record>
void decodesAndRoundTrips(std::string_view input) {
  auto record = helper::decodeDocument<Record>(input);
  if (!record) return;
  auto encoded = helper::encodeDocument(*record);
  FUZZ_CHECK(encoded.has_value());
  auto back = helper::decodeDocument<Record>(*encoded);
  FUZZ_CHECK(back.has_value() && *back == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  decodesAndRoundTrips<helper::StudyRoomFile>(input);
  decodesAndRoundTrips<helper::StudyRoomReleaseState>(input);
  return 0;
}
