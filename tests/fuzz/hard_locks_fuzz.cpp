// HardLocks.json (and the helper's AdoptedLocks.json, the same record). The helper decodes
// whatever lies in the file strictly, and a record it accepts encodes and decodes back to itself.
// Across the two programs: whatever seal file the desktop program accepts, the text it writes for
// it is read by the helper as the same seals and release state, and by the desktop program as the
// same file. A merge of the accepted file with its own seals, at a time taken from the input, is
// written without failing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blocking/hardlock.h"
#include "fuzz_support.h"
#include "helper/records.h"

namespace {

bool sameSeal(const hardlock::HardLock& d, const helper::Seal& h) {
  return d.instanceId == h.instanceId && d.label == h.label && d.kind == h.kind && d.apps == h.apps &&
         d.domains == h.domains && d.sealedAtMs == h.sealedAtMs && d.endsAtMs == h.endsAtMs &&
         d.suspendUntilMs == h.suspendUntilMs && d.sealedBootSession == h.sealedBootSession &&
         d.sealedContinuousMs == h.sealedContinuousMs && d.pauseAdjustment.has_value() == h.pause.has_value() &&
         (!h.pause || (d.pauseAdjustment->started == h.pause->started && d.pauseAdjustment->until == h.pause->until &&
                       d.pauseAdjustment->startedContinuousMs == h.pause->startedContinuousMs &&
                       d.pauseAdjustment->bootSession == h.pause->bootSession));
}

bool sameFile(const hardlock::SealFile& d, const helper::SealFile& h) {
  if (static_cast<std::int64_t>(d.version) != h.version || d.locks.size() != h.locks.size()) return false;
  for (std::size_t i = 0; i < d.locks.size(); ++i)
    if (!sameSeal(d.locks[i], h.locks[i])) return false;
  // The desktop program always writes both release keys; the ended ids and the marker only when
  // there is something to say.
  return h.released == d.released && h.releasedAllBeforeMs == d.releasedAllBeforeMs &&
         h.ended.value_or(std::map<std::string, double>{}) == d.ended && h.releasedById.value_or(false) == d.releasedById;
}

// A wall time for the merge from the input's first bytes; any finite double will do.
double mergeTime(const std::uint8_t* data, std::size_t size) {
  double now = 1'800'000'000'000;
  if (size >= sizeof now) std::memcpy(&now, data, sizeof now);
  return std::isfinite(now) ? now : 1'800'000'000'000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);

  if (auto record = helper::decodeDocument<helper::SealFile>(input)) {
    auto encoded = helper::encodeDocument(*record);
    FUZZ_CHECK(encoded.has_value());
    auto back = helper::decodeDocument<helper::SealFile>(*encoded);
    FUZZ_CHECK(back.has_value() && *back == *record);
  }

  if (auto file = hardlock::decode_seal_file(input)) {
    auto written = hardlock::encode_seal_file(*file);
    FUZZ_CHECK(written.has_value());
    auto helperView = helper::decodeDocument<helper::SealFile>(*written);
    FUZZ_CHECK(helperView.has_value());
    FUZZ_CHECK(sameFile(*file, *helperView));
    auto reread = hardlock::decode_seal_file(*written);
    FUZZ_CHECK(reread.has_value() && *reread == *file);

    auto merged =
        hardlock::merge_seals(*file, file->locks, {}, hardlock::MergeTime{mergeTime(data, size), 0, std::nullopt});
    FUZZ_CHECK(hardlock::encode_seal_file(merged).has_value());
  }
  return 0;
}
