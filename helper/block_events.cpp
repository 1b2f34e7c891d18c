/*
 * Keeps running totals of ended application launches and redirected sites, with in-memory records
 * that stop one launch or one visit from being counted twice. The constructor loads the totals;
 * recordTermination and enforceWeb raise them and write the file straight away. The records
 * themselves are not saved, so a restart keeps the totals but forgets which launches and tabs were
 * already counted.
 */
#include "helper/block_events.h"

#include <cmath>
#include <limits>

#include "helper/files.h"
#include "platform/json.h"

namespace helper {

namespace {

// A counter map from the file: an object whose values are all whole numbers (an integral value
// written with a fraction, such as 3.0, is whole too) within 64 bits; anything else gives none.
std::optional<std::map<std::string, std::int64_t>> wholeNumberMap(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, std::int64_t> out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    const json::Value& v = e.value();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // Tested before the cast: 9223372036854775808 is one past the signed maximum and would come
      // out negative. One such value discards the whole map, not just its entry.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      out.emplace(e.key(), static_cast<std::int64_t>(u));
    } else if (v.is_number_integer()) {
      out.emplace(e.key(), v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      // 2^63 itself does not fit; every double below it that is whole does.
      if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
      out.emplace(e.key(), static_cast<std::int64_t>(d));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

BlockEvents::BlockEvents(std::filesystem::path path, const Environment& env) : path_(std::move(path)), env_(env) {
  auto text = readFile(path_);
  if (!text) return;
  auto doc = platform::parseInputJson(*text);
  if (!doc || !doc->is_object()) return;
  if (auto a = wholeNumberMap(*doc, "apps")) apps_ = std::move(*a);
  if (auto d = wholeNumberMap(*doc, "domains")) domains_ = std::move(*d);
}

void BlockEvents::retainRunningProcesses(const std::vector<BlockedProcess>& running) {
  std::unordered_map<std::int32_t, BlockedProcess> kept;
  for (const auto& process : running) {
    auto it = countedProcesses_.find(process.pid);
    if (it == countedProcesses_.end() || !process.sameLaunch(it->second)) continue;
    // Keep the fuller identity: the running process when it knows its launch date.
    kept.insert_or_assign(process.pid, process.launchDate ? process : it->second);
  }
  countedProcesses_ = std::move(kept);
}

void BlockEvents::recordTermination(const BlockedProcess& process, bool succeeded) {
  if (!succeeded) return;
  if (auto it = countedProcesses_.find(process.pid); it != countedProcesses_.end() && process.sameLaunch(it->second))
    return;
  // A recorded launch with this process id but another identity is replaced, so later calls are
  // compared with the new launch.
  countedProcesses_.insert_or_assign(process.pid, process);
  ++apps_[process.bundleID];
  write();
}

bool BlockEvents::enforceWeb(const BrowserTabID& tab, std::string_view host, bool blocked, double now,
                             const std::function<bool()>& redirect) {
  // The negated comparison also drops an entry when the difference is not a number. A tab last
  // seen at 100 is kept at 699 and dropped at 700.
  std::erase_if(pending_, [now](const auto& entry) { return !(now - entry.second.seenAt < kPendingLifetimeSeconds); });
  if (!blocked) {
    pending_.erase(tab);
    return false;
  }
  std::string site = siteOfHost(host);
  bool alreadyCounted = false;
  if (auto it = pending_.find(tab); it != pending_.end() && it->second.site == site) {
    // Refreshed even when no redirect is sent, so a tab looked at often enough on the same blocked
    // site neither expires nor counts anew.
    it->second.seenAt = now;
    alreadyCounted = true;
    // Sent at 100, a look at 103 stops here; one at 105 redirects again and returns true, but
    // leaves the count alone.
    if (now - it->second.sentAt < redirectRetrySeconds_) return false;
  }
  // A failed redirect leaves the send time untouched and counts nothing, so the next look may try
  // again at once.
  if (!redirect()) return false;
  pending_.insert_or_assign(tab, PendingRedirect{site, now, now});
  if (alreadyCounted) return true;
  ++domains_[site];
  write();
  return true;
}

void BlockEvents::clearWeb(const BrowserTabID& tab) { pending_.erase(tab); }

void BlockEvents::resetWeb() { pending_.clear(); }

void BlockEvents::write() {
  json::Ordered doc = json::Ordered::object();
  double updated = env_.wallMs();
  if (!std::isfinite(updated)) return;
  doc["updatedAtMs"] = updated;
  // Set before the loop so that the key is present even when nothing was counted.
  doc["apps"] = json::Ordered::object();
  for (const auto& [id, n] : apps_) doc["apps"][id] = n;
  doc["domains"] = json::Ordered::object();
  for (const auto& [site, n] : domains_) doc["domains"][site] = n;
  auto written = writeFileAtomically(path_, json::dump_pretty(doc));
  if (!written) env_.log("could not persist block stats: " + written.error());
}

}  // namespace helper
