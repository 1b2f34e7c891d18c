// BlockConfig.json. The helper decodes whatever lies in the file strictly, and a record it accepts
// encodes and decodes back to itself. Across the two programs: whatever configuration the desktop
// program accepts, the text it writes for it is read by the helper as the same configuration, and
// by the desktop program itself as the same configuration (so an unchanged projection keeps its
// bytes and is not rewritten).
#include <cstddef>
#include <cstdint>

#include "block_config_compare.h"
#include "blocking/blocking.h"
#include "fuzz_support.h"
#include "helper/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);

  if (auto record = helper::decodeDocument<helper::BlockConfig>(input)) {
    auto encoded = helper::encodeDocument(*record);
    FUZZ_CHECK(encoded.has_value());
    auto back = helper::decodeDocument<helper::BlockConfig>(*encoded);
    FUZZ_CHECK(back.has_value() && *back == *record);
  }

  if (auto config = blocking::parse_config(input)) {
    auto written = blocking::config_to_text(*config);
    FUZZ_CHECK(written.has_value());
    auto helperView = helper::decodeDocument<helper::BlockConfig>(*written);
    FUZZ_CHECK(helperView.has_value());
    FUZZ_CHECK(fuzz::sameConfig(*config, *helperView));
    auto reread = blocking::parse_config(*written);
    FUZZ_CHECK(reread.has_value() && *reread == *config);
  }
  return 0;
}
