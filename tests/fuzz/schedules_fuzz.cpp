// Schedules.json. The helper decodes whatever lies in the file strictly, and a record it accepts
// encodes and decodes back to itself. Across the two programs: whatever window file the desktop
// program accepts, the text it writes for it is read by the helper as the same windows, and by the
// desktop program as the same file.
#include <cstddef>
#include <cstdint>

#include "blocking/schedules.h"
#include "fuzz_support.h"
#include "helper/records.h"

namespace {

bool sameWindow(const schedules::ScheduleWindow& d, const helper::ScheduleWindow& h) {
  return d.occId == h.occId && d.label == h.label && d.startsAtMs == h.startsAtMs && d.endsAtMs == h.endsAtMs &&
         d.apps == h.apps && d.domains == h.domains && d.hard == h.hard;
}

bool sameFile(const schedules::WindowFile& d, const helper::ScheduleFile& h) {
  if (static_cast<std::int64_t>(d.version) != h.version || d.updatedAtMs != h.updatedAtMs ||
      d.windows.size() != h.windows.size())
    return false;
  for (std::size_t i = 0; i < d.windows.size(); ++i)
    if (!sameWindow(d.windows[i], h.windows[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);

  if (auto record = helper::decodeDocument<helper::ScheduleFile>(input)) {
    auto encoded = helper::encodeDocument(*record);
    FUZZ_CHECK(encoded.has_value());
    auto back = helper::decodeDocument<helper::ScheduleFile>(*encoded);
    FUZZ_CHECK(back.has_value() && *back == *record);
  }

  if (auto file = schedules::parse_file(input)) {
    auto written = schedules::file_text(*file);
    FUZZ_CHECK(written.has_value());
    auto helperView = helper::decodeDocument<helper::ScheduleFile>(*written);
    FUZZ_CHECK(helperView.has_value());
    FUZZ_CHECK(sameFile(*file, *helperView));
    auto reread = schedules::parse_file(*written);
    FUZZ_CHECK(reread.has_value() && sameFile(*reread, *helperView));
  }
  return 0;
}
