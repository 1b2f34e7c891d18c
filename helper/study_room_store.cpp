#include "helper/study_room_store.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>

#include <boost/url/parse.hpp>

#include "helper/command_line.h"
#include "helper/files.h"

namespace helper {

namespace {

// The largest integer a double holds exactly; room times beyond it are refused.
constexpr double kMaxWholeMs = 9'007'199'254'740'991.0;
constexpr std::size_t kMaxTextBytes = 256;
constexpr std::size_t kMaxApps = 512;
constexpr std::size_t kMaxDomains = 2'048;
// Counted launches and pending redirects are bounded like the observations.
constexpr std::size_t kTrackedLimit = 256;

// Decodes well-formed UTF-8 into scalars; false on any ill-formed sequence (overlong forms,
// surrogates and values past U+10FFFF included).
bool decodeUtf8(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      c = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      c = b0 & 0x1F;
      len = 2;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      c = b0 & 0x0F;
      len = 3;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      c = b0 & 0x07;
      len = 4;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += len;
  }
  return true;
}

// Control characters in the wide sense: the general categories Cc (C0, DEL, C1) and Cf
// (invisible format characters such as U+200B, U+200E or U+FEFF).
bool isControl(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// White space and line breaks: the separators (Zs, Zl, Zp), tab to carriage return and U+0085.
bool isSpaceOrNewline(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Not empty, at most 256 bytes, well-formed, no control character; with `untrimmed`, also no white
// space or line break at either end (a text that trimming would change is refused, not trimmed).
bool validText(std::string_view s, bool untrimmed) {
  if (s.empty() || s.size() > kMaxTextBytes) return false;
  std::vector<char32_t> scalars;
  if (!decodeUtf8(s, scalars) || scalars.empty()) return false;
  if (std::ranges::any_of(scalars, isControl)) return false;
  if (untrimmed && (isSpaceOrNewline(scalars.front()) || isSpaceOrNewline(scalars.back()))) return false;
  return true;
}

bool validTime(double t) { return std::isfinite(t) && t > 0 && t <= kMaxWholeMs && std::floor(t) == t; }

// Full Unicode lower-casing (root locale); plain ASCII takes the short way with the same result.
std::string lowerCased(std::string_view s) {
  if (std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The host lower-cased, one leading "www." removed.
std::string siteOf(std::string_view host) {
  std::string site = lowerCased(host);
  if (site.starts_with("www.")) site.erase(0, 4);
  return site;
}

// `host` is `domain` or one of its sub-domains.
bool hostIn(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// A random (version 4) UUID in lower-case text form.
std::string randomUuid() {
  static std::random_device device;
  std::array<unsigned char, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 4) {
    std::uint32_t r = device();
    for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// Kept when stamped at or before `wallNow` and younger than the observation lifetime.
bool fresh(double stampMs, double wallNow) {
  return stampMs <= wallNow && wallNow - stampMs < StudyRoomStore::kObservationTTLMs;
}

}  // namespace

StudyRoomStore::StudyRoomStore(const std::filesystem::path& configPath, const Environment& env)
    : env_(env),
      path_(supportDirOf(configPath) / exchange::kStudyRoom.name),
      observationsFile_(supportDirOf(configPath) / "StudyRoomObservations.json"),
      releasePath_(supportDirOf(configPath) / "StudyRoomState.json"),
      policyFile_(path_, kPolicyFileLimit) {
  // A missing, oversized or unreadable state starts with no released or expired id, silently.
  if (auto text = readFile(releasePath_, kReleaseStateLimit)) {
    if (auto state = decodeDocument<StudyRoomReleaseState>(*text); state && state->version == 1) {
      releasedPolicyId_ = state->releasedPolicyId;
      expiredPolicyId_ = state->expiredPolicyId;
    }
  }
  writeObservations();
}

void StudyRoomStore::tick(double wallNow, double monoNow, const std::set<std::string>& released,
                          const std::set<std::string>& releasedPolicies, bool enabled) {
  const double w = wallNow;
  const double m = monoNow;
  // Any problem with the file means no room: nothing is logged and the file is left alone.
  std::optional<StudyRoomPolicy> candidate = policyFile_.get([](const std::expected<std::string, ReadError>& text) {
    std::optional<StudyRoomPolicy> policy;
    if (text)
      if (auto file = decodeDocument<StudyRoomFile>(*text); file && file->version == 1 && file->policy &&
                                                            valid(*file->policy))
        policy = std::move(file->policy);
    return policy;
  });

  if (!candidate) {
    clearPolicy();
  } else if (const StudyRoomPolicy& p = *candidate;
             !enabled || released.contains(p.sessionId) || releasedPolicies.contains(p.policyId)) {
    // Released for good: remembered across restarts, so it is never enforced again.
    releasedPolicyId_ = p.policyId;
    writeReleaseState();
    clearPolicy();
  } else {
    if (p.endsAtMs <= w) {
      expiredPolicyId_ = p.policyId;
      writeReleaseState();
    }
    bool unchangedOrNew = !accepted_ || accepted_->policyId != p.policyId || *accepted_ == p;
    bool eligible = releasedPolicyId_ != p.policyId && expiredPolicyId_ != p.policyId && p.startsAtMs <= w &&
                    w < p.endsAtMs && p.armedAtMs <= w + kArmingToleranceMs && unchangedOrNew;
    if (!eligible) {
      clearPolicy();
    } else {
      if (!policy_ || policy_->policyId != p.policyId) {
        clearPolicy();
        adoptedAtMs_ = w;
        adoptedAtMono_ = m;
        // The monotonic deadline is fixed once per accepted id: setting the wall clock back, or the
        // policy vanishing and coming back, cannot stretch the room.
        if (!accepted_ || accepted_->policyId != p.policyId) expiresAtMono_ = m + (p.endsAtMs - w);
        lowerDomains_.clear();
        for (const auto& d : p.domains) lowerDomains_.push_back(lowerCased(d));
      }
      accepted_ = p;
      policy_ = p;
      if (m >= expiresAtMono_) {
        expiredPolicyId_ = p.policyId;
        writeReleaseState();
        clearPolicy();
      }
    }
  }
  prune(w);
  writeObservations();
}

std::string StudyRoomStore::newObservationId() { return randomUuid(); }

bool StudyRoomStore::validID(std::string_view id) { return validText(id, false); }

bool StudyRoomStore::valid(const StudyRoomPolicy& p) {
  if (!validID(p.policyId) || !validID(p.sessionId) || !validID(p.roomId)) return false;
  if (!validTime(p.startsAtMs) || !validTime(p.endsAtMs) || !validTime(p.armedAtMs)) return false;
  if (!(p.startsAtMs < p.endsAtMs) || p.endsAtMs - p.startsAtMs > kMaxDurationMs) return false;
  if (!(p.startsAtMs <= p.armedAtMs && p.armedAtMs < p.endsAtMs)) return false;
  if (p.apps.size() > kMaxApps || p.domains.size() > kMaxDomains) return false;
  if (p.apps.empty() && p.domains.empty()) return false;
  auto entryOk = [](const std::string& e) { return validText(e, true); };
  return std::ranges::all_of(p.apps, entryOk) && std::ranges::all_of(p.domains, entryOk);
}

bool StudyRoomStore::inForce(double wallNow, double monoNow) const {
  return policy_ && policy_->startsAtMs <= wallNow && wallNow < policy_->endsAtMs && monoNow < expiresAtMono_;
}

std::optional<StudyRoomPolicy> StudyRoomStore::activePolicy(double wallNow, double monoNow) const {
  if (!inForce(wallNow, monoNow)) return std::nullopt;
  return policy_;
}

std::optional<StudyRoomPolicy> StudyRoomStore::reportingPolicy(double wallNow, double monoNow) const {
  if (!inForce(wallNow, monoNow)) return std::nullopt;
  // The first moments after arming and adoption are enforced but not counted as attempts: what
  // ran or was open when the room began is not an attempt.
  if (wallNow < std::max(policy_->armedAtMs, adoptedAtMs_) + kGraceMs) return std::nullopt;
  if (monoNow < adoptedAtMono_ + kGraceMs) return std::nullopt;
  return policy_;
}

bool StudyRoomStore::blocksApp(std::string_view bundleID, double wallNow, double monoNow) const {
  if (env_.isKelvaneBundle(bundleID)) return false;
  if (!inForce(wallNow, monoNow)) return false;
  return std::ranges::find(policy_->apps, bundleID) != policy_->apps.end();
}

bool StudyRoomStore::isBlockPage(const std::string& lowerHost) const { return hostIn(lowerHost, env_.webDomain); }

bool StudyRoomStore::blocksHost(std::string_view host, double wallNow, double monoNow) const {
  std::string lower = lowerCased(host);
  if (isBlockPage(lower)) return false;
  if (!inForce(wallNow, monoNow)) return false;
  return std::ranges::any_of(lowerDomains_, [&](const std::string& d) { return hostIn(lower, d); });
}

bool StudyRoomStore::appsAreClear(const std::optional<StudyRoomPolicy>& policy,
                                  const std::vector<std::string>& runningBundleIDs) {
  if (!policy) return true;
  const std::optional<std::string> helperId{std::string(kHelperBundleId)};
  return std::ranges::none_of(runningBundleIDs, [&](const std::string& running) {
    if (isKelvaneBundle(running, helperId)) return false;
    return std::ranges::find(policy->apps, running) != policy->apps.end();
  });
}

json::Value StudyRoomStore::healthFields(double wallNow, double monoNow) const {
  auto active = activePolicy(wallNow, monoNow);
  json::Value f = json::Value::object();
  f["studyRoomProtocol"] = 1;
  f["studyRoomPolicyId"] = active ? json::Value(active->policyId) : json::Value(nullptr);
  f["studyRoomSessionId"] = active ? json::Value(active->sessionId) : json::Value(nullptr);
  // A valid policy's end is a whole number of milliseconds within 2^53, so the conversion is exact;
  // the range test only keeps the conversion defined.
  bool endFits = active && active->endsAtMs >= 0 && active->endsAtMs < 18446744073709551616.0;
  f["studyRoomEndsAtMs"] = endFits ? json::Value(static_cast<std::uint64_t>(active->endsAtMs)) : json::Value(nullptr);
  f["studyRoomActive"] = active.has_value();
  f["studyRoomReleasedPolicyId"] = releasedPolicyId_ ? json::Value(*releasedPolicyId_) : json::Value(nullptr);
  f["studyRoomExpiredPolicyId"] = expiredPolicyId_ ? json::Value(*expiredPolicyId_) : json::Value(nullptr);
  return f;
}

void StudyRoomStore::confirmTermination(const BlockedProcess& process, const StudyRoomPolicy& expected,
                                        double wallNow, double monoNow) {
  // Only a termination made under the policy that still reports counts.
  if (reportingPolicy(wallNow, monoNow) != expected) return;
  if (!blocksApp(process.bundleID, wallNow, monoNow)) return;
  prune(wallNow);
  // Each launch is one attempt, however often it is terminated.
  if (auto it = countedProcesses_.find(process.pid);
      it != countedProcesses_.end() && it->second.process.sameLaunch(process))
    return;
  if (countedProcesses_.size() >= kTrackedLimit) {
    auto oldest = std::ranges::min_element(countedProcesses_, {}, [](const auto& e) { return e.second.at; });
    countedProcesses_.erase(oldest);
  }
  countedProcesses_.insert_or_assign(process.pid, CountedProcess{process, wallNow});
  record("app", expected, wallNow, monoNow);
}

void StudyRoomStore::redirected(const BrowserTabID& tab, std::string_view host, const StudyRoomPolicy& expected,
                                double wallNow, double monoNow) {
  if (reportingPolicy(wallNow, monoNow) != expected) return;
  if (!blocksHost(host, wallNow, monoNow)) return;
  prune(wallNow);
  std::string site = siteOf(host);
  // A tab redirected again for the same site keeps its first request time.
  if (auto it = pendingWeb_.find(tab);
      it != pendingWeb_.end() && it->second.policy == expected && it->second.site == site)
    return;
  if (pendingWeb_.size() >= kTrackedLimit) {
    auto oldest = std::ranges::min_element(pendingWeb_, {}, [](const auto& e) { return e.second.requestedAtMs; });
    pendingWeb_.erase(oldest);
  }
  pendingWeb_.insert_or_assign(tab, PendingWeb{expected, std::move(site), wallNow});
}

void StudyRoomStore::observeNavigation(const BrowserTabID& tab, std::string_view url, double wallNow,
                                       double monoNow) {
  prune(wallNow);
  auto it = pendingWeb_.find(tab);
  if (it == pendingWeb_.end()) return;
  std::string scheme;
  std::string host;
  std::string path;
  if (auto parsed = boost::urls::parse_uri_reference(url)) {
    auto s = parsed->scheme();
    scheme.assign(s.data(), s.size());
    host = lowerCased(parsed->host_address());
    // "example.com." names the same host as "example.com".
    if (host.ends_with('.')) host.pop_back();
    path = parsed->path();
  }
  if (scheme == "https" && host == env_.webDomain && path == kBlockPagePath) {
    // The redirect arrived: now it is an attempt.
    StudyRoomPolicy policy = std::move(it->second.policy);
    pendingWeb_.erase(it);
    record("website", policy, wallNow, monoNow);
    return;
  }
  if (host.starts_with("www.")) host.erase(0, 4);
  // Still on the blocked site: the redirect may yet land. Anywhere else: the tab moved on.
  if (host != it->second.site) pendingWeb_.erase(it);
}

void StudyRoomStore::record(std::string_view kind, const StudyRoomPolicy& expected, double wallNow,
                            double monoNow) {
  if (reportingPolicy(wallNow, monoNow) != expected) return;
  prune(wallNow);
  observations_.push_back(StudyRoomObservation{newObservationId(), expected.policyId, expected.sessionId,
                                               std::string(kind), static_cast<std::uint64_t>(wallNow)});
  if (observations_.size() > kObservationLimit)
    observations_.erase(observations_.begin(),
                        observations_.begin() + static_cast<std::ptrdiff_t>(observations_.size() - kObservationLimit));
  writeObservations();
}

void StudyRoomStore::prune(double wallNow) {
  std::erase_if(observations_,
                [&](const StudyRoomObservation& o) { return !fresh(static_cast<double>(o.observedAtMs), wallNow); });
  std::erase_if(countedProcesses_, [&](const auto& e) { return !fresh(e.second.at, wallNow); });
  std::erase_if(pendingWeb_, [&](const auto& e) { return !fresh(e.second.requestedAtMs, wallNow); });
}

void StudyRoomStore::clearPolicy() {
  policy_.reset();
  lowerDomains_.clear();
  observations_.clear();
  countedProcesses_.clear();
  pendingWeb_.clear();
}

void StudyRoomStore::writeReleaseState() {
  StudyRoomReleaseState state{1, releasedPolicyId_, expiredPolicyId_};
  if (auto text = encodeDocument(state)) [[maybe_unused]] auto ignored = writeFileAtomically(releasePath_, *text);
}

void StudyRoomStore::writeObservations() {
  // The document is {"version":1,"events":[...]}: its size is the empty document's plus each
  // event's plus the commas between them. Oldest events give way while it would be too large.
  StudyRoomObservationFile file{1, {}};
  auto empty = encodeDocument(file);
  if (!empty) return;
  std::vector<std::size_t> sizes;
  sizes.reserve(observations_.size());
  std::size_t total = empty->size();
  for (const auto& o : observations_) {
    auto e = encodeDocument(o);
    if (!e) return;
    sizes.push_back(e->size());
    total += e->size() + (sizes.size() > 1 ? 1 : 0);
  }
  std::size_t drop = 0;
  while (total > kObservationFileLimit && drop < sizes.size()) {
    total -= sizes[drop] + (sizes.size() - drop > 1 ? 1 : 0);
    ++drop;
  }
  observations_.erase(observations_.begin(), observations_.begin() + static_cast<std::ptrdiff_t>(drop));
  file.events = observations_;
  if (auto text = encodeDocument(file)) [[maybe_unused]] auto ignored = observationsFile_.write(*text);
}

}  // namespace helper
