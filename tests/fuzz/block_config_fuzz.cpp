// BlockConfig.json. The helper decodes whatever lies in the file strictly, and a record it accepts
// encodes and decodes back to itself. Across the two programs: whatever configuration the desktop
// program accepts, the text it writes for it is read by the helper as the same configuration, and
// by the desktop program itself as the same configuration (so an unchanged projection keeps its
// bytes and is not rewritten).
#include <cstddef>
#include <cstdint>

#include "blocking.h"
#include "fuzz_support.h"
#include "helper/records.h"

namespace {

bool sameOwner(const blocking::OwnerProjection& d, const helper::OwnerProjection& h) {
  return d.instanceId == h.instanceId && d.kind == h.kind && d.apps == h.apps && d.domains == h.domains &&
         d.mode == h.mode && d.hard == h.hard && d.endsAtMs == h.endsAtMs && d.resumeAtMs == h.resumeAtMs;
}

bool sameConfig(const blocking::BlockConfig& d, const helper::BlockConfig& h) {
  if (d.protocolVersion.has_value() != h.protocolVersion.has_value()) return false;
  if (d.protocolVersion && static_cast<std::int64_t>(*d.protocolVersion) != *h.protocolVersion) return false;
  if (d.owners.has_value() != h.owners.has_value()) return false;
  if (d.owners) {
    if (d.owners->size() != h.owners->size()) return false;
    for (std::size_t i = 0; i < d.owners->size(); ++i)
      if (!sameOwner((*d.owners)[i], (*h.owners)[i])) return false;
  }
  return d.epoch == h.epoch && d.generation == h.generation && d.sessionId == h.sessionId && d.apps == h.apps &&
         d.domains == h.domains && d.mode == h.mode && d.hardLock == h.hardLock && d.adult == h.adult &&
         d.endsAtMs == h.endsAtMs;
}

}  // namespace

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
    FUZZ_CHECK(sameConfig(*config, *helperView));
    auto reread = blocking::parse_config(*written);
    FUZZ_CHECK(reread.has_value() && *reread == *config);
  }
  return 0;
}
