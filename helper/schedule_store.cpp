#include "helper/schedule_store.h"

#include "helper/command_line.h"
#include "helper/files.h"

namespace helper {

namespace {

// A window may be up to this much longer than the maximum length.
constexpr double kLengthSlackMs = 1'000;

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

ScheduleStore::ScheduleStore(const std::filesystem::path& configPath, const Environment& env)
    : env_(env),
      path_(supportDirOf(configPath) / exchange::kSchedules.name),
      file_(path_, exchange::kSchedules.maxBytes) {}

void ScheduleStore::tick(double wallNow, const std::set<std::string>& released, bool enabled) {
  apps_.clear();
  domains_.clear();
  live_.clear();
  // The boot guard: nothing is enforced and the file is not even read (so not deleted either).
  if (!enabled) return;
  const auto& read = file_.get([](const std::expected<std::string, ReadError>& text) {
    std::optional<std::expected<ScheduleFile, std::string>> out;
    if (text) out = decodeDocument<ScheduleFile>(*text);
    else if (text.error() != ReadError::missing) out = std::unexpected(std::string("unreadable"));
    return out;
  });
  if (!read) return;
  const auto& file = *read;
  if (!file || file->version != 1) {
    // A damaged file must never keep anything blocked; the desktop program writes a fresh one
    // when it next sends its windows.
    env_.log("schedule file unreadable — deleting it and failing OPEN");
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    return;
  }
  for (const auto& w : file->windows) {
    const double length = w.endsAtMs - w.startsAtMs;
    const bool live = length > 0 && length <= kMaxWindowMs + kLengthSlackMs &&  //
                      w.startsAtMs <= wallNow && wallNow < w.endsAtMs &&         //
                      !released.contains(w.occId);
    if (!live) continue;
    apps_.insert(w.apps.begin(), w.apps.end());
    for (const auto& d : w.domains) domains_.push_back(lowerAscii(d));
    live_.push_back(w);
  }
}

}  // namespace helper
