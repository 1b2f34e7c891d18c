#include "helper/seal_store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "helper/command_line.h"
#include "helper/files.h"
#include "platform/json.h"

namespace helper {

namespace fs = std::filesystem;

namespace {

// A seal stamped further ahead of the wall clock than this is not live yet.
constexpr double kFutureToleranceMs = 300'000;
// A seal may be up to this much longer than the maximum length (rounding on the desktop side).
constexpr double kLengthSlackMs = 1'000;

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The restored state takes each key on its own: a key of the wrong kind keeps its default.
std::optional<double> numberAt(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::map<std::string, double>> numberMapAt(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, double> out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e->is_number()) return std::nullopt;
    out.emplace(e.key(), e->get<double>());
  }
  return out;
}

std::optional<std::vector<std::string>> stringListAt(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<double>> numberListAt(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<double> out;
  for (const auto& e : *it) {
    if (!e.is_number()) return std::nullopt;
    out.push_back(e.get<double>());
  }
  return out;
}

}  // namespace

SealStore::SealStore(const std::filesystem::path& configPath, const Environment& env)
    : env_(env),
      dir_(supportDirOf(configPath)),
      sealsPath_(dir_ / "HardLocks.json"),
      adoptedPath_(dir_ / "AdoptedLocks.json"),
      statePath_(dir_ / "HardLockState.json"),
      lastMono_(env.continuousMs()),
      lastWall_(env.wallMs()),
      bootSession_(env.clock().bootSession()),
      hardLocksFile_(sealsPath_),
      adoptedFile_(adoptedPath_) {
  restoreState();
  resumeAfterStop();
  recordBoot();
  writeReadme();
}

SealStore::FileState SealStore::readSealFile(const fs::path& path, SealFile& out) {
  auto& watched = path == sealsPath_ ? hardLocksFile_ : adoptedFile_;
  const SealRead& read = watched.get([](const std::expected<std::string, ReadError>& text) {
    if (!text) return SealRead{text.error() == ReadError::missing ? FileState::missing : FileState::unreadable, {}};
    auto file = decodeDocument<SealFile>(*text);
    if (!file || file->version != 1) return SealRead{FileState::unreadable, {}};
    return SealRead{FileState::ok, std::move(*file)};
  });
  if (read.state == FileState::ok) out = read.file;
  return read.state;
}

void SealStore::tick() {
  const double mono = env_.continuousMs();
  const double wall = env_.wallMs();
  double dMono = mono - lastMono_;
  if (!(dMono > 0)) dMono = 0;
  // The wall clock moved further (or less far) than time actually passed: it was set. The moves
  // are summed and the sum rebased as a whole, so no sequence of moves, large or small, either
  // way, shifts a seal's end against real time by more than the jitter allowance.
  const double jump = (wall - lastWall_) - dMono;
  if (std::isfinite(jump)) unrebasedMs_ += jump;
  if (jump > kWallJumpMs || jump < -kWallJumpMs) {
    char line[96];
    std::snprintf(line, sizeof line, "wall clock jumped %s %.0fms — rebasing seals", jump > 0 ? "forward" : "back",
                  jump > 0 ? jump : -jump);
    env_.log(line);
  }
  if (std::abs(unrebasedMs_) > kClockJitterMs) rebaseSeals(unrebasedMs_);
  const double step = std::min(dMono, kMaxStepMs);
  lastMono_ = mono;
  lastWall_ = wall;
  sealApps_.clear();
  sealDomains_.clear();
  liveSeals_.clear();

  // The boot guard counts down elapsed time, sleep included: a clock set back cannot stretch it.
  if (disabledRemainingMs_ > 0) {
    disabledRemainingMs_ = std::max(0.0, disabledRemainingMs_ - dMono);
    sealsDisabledUntilMs_ = wall + disabledRemainingMs_;
  }
  if (disabledRemainingMs_ > 0) {
    runUnlockCountdown(step, wall);
    writeState();
    return;
  }

  std::vector<Seal> taken;
  std::set<std::string> takenIds;
  auto take = [&](std::vector<Seal>& seals) {
    for (auto& seal : seals)
      if (takenIds.insert(seal.instanceId).second) taken.push_back(std::move(seal));
  };

  std::set<std::string> released;
  double cutoff = 0;
  SealFile hard;
  switch (readSealFile(sealsPath_, hard)) {
    case FileState::missing:
      break;
    case FileState::unreadable:
      // A damaged file must never lock the user out: nothing is enforced until the desktop
      // program writes a fresh one.
      env_.log("seal file unreadable — deleting it and failing OPEN");
      removeQuietly(sealsPath_);
      runUnlockCountdown(step, wall);
      writeState();
      return;
    case FileState::ok:
      if (hard.released)
        for (const auto& [id, at] : *hard.released) released.insert(id);
      cutoff = hard.releasedAllBeforeMs.value_or(0);
      take(hard.locks);
      break;
  }

  SealFile adopted;
  switch (readSealFile(adoptedPath_, adopted)) {
    case FileState::missing:
      break;
    case FileState::unreadable:
      env_.log("adopted seal file unreadable — deleting it");
      removeQuietly(adoptedPath_);
      break;
    case FileState::ok:
      take(adopted.locks);
      break;
  }

  if (!released.empty()) {
    std::erase_if(taken, [&](const Seal& s) { return released.contains(s.instanceId); });
    pruneAdopted(released);
  }
  if (cutoff > 0) {
    std::set<std::string> cut;
    for (const auto& s : taken)
      if (s.sealedAtMs <= cutoff) cut.insert(s.instanceId);
    if (!cut.empty()) {
      std::erase_if(taken, [&](const Seal& s) { return cut.contains(s.instanceId); });
      pruneAdopted(cut);
    }
  }

  // Bookkeeping outlives the files: a seal that leaves HardLocks.json for a moment (the desktop
  // program rewriting it, a user deleting it) comes back with its served time and rebase.
  for (const auto& seal : taken) {
    const double s = (served_[seal.instanceId] += step);
    placeOnContinuousClock(seal, wall, mono);
    if (!isLive(seal, s, wall)) continue;
    liveSeals_.push_back(seal);
    placed_.insert(seal.instanceId);
    if (isPaused(seal, wall)) continue;
    sealApps_.insert(seal.apps.begin(), seal.apps.end());
    for (const auto& d : seal.domains) sealDomains_.push_back(lowerAscii(d));
  }
  // A pause belongs to a seal in the files; one that left them starts afresh when it comes back.
  std::erase_if(pauses_, [&](const auto& entry) { return !takenIds.contains(entry.first); });

  runUnlockCountdown(step, wall);
  writeState();
}

bool SealStore::sealsDisabled() const {
  if (!(disabledRemainingMs_ > 0)) return false;
  // Read against the continuous clock now, not only at the last tick.
  const double since = env_.continuousMs() - lastMono_;
  return disabledRemainingMs_ - (since > 0 ? since : 0) > 0;
}

double SealStore::sealClock(const std::string& id, double wall) const {
  auto r = rebase_.find(id);
  return r == rebase_.end() ? wall : wall - r->second;
}

void SealStore::placeOnContinuousClock(const Seal& seal, double wall, double mono) {
  if (placed_.contains(seal.instanceId)) return;
  if (!seal.sealedContinuousMs || !seal.sealedBootSession || !bootSession_ || *seal.sealedBootSession != *bootSession_)
    return;
  const double elapsed = mono - *seal.sealedContinuousMs;
  // Continuous time never runs backwards within a boot: a start ahead of it is damaged, and the
  // seal is judged on its wall stamps instead.
  if (!std::isfinite(elapsed) || elapsed < -kFutureToleranceMs) return;
  const double rebase = wall - seal.sealedAtMs - elapsed;
  if (std::isfinite(rebase)) rebase_[seal.instanceId] = rebase;
}

bool SealStore::isLive(const Seal& seal, double served, double wall) const {
  const double length = seal.endsAtMs - seal.sealedAtMs;
  // Every bound is read on the seal's own clock: a seal the store has enforced, or placed on the
  // continuous clock, is judged on elapsed time; one met first on its stamps as written.
  const double t = sealClock(seal.instanceId, wall);
  return served < length &&                                      //
         t < seal.endsAtMs &&                                    //
         t < seal.sealedAtMs + kMaxSealAgeMs &&                  //
         seal.sealedAtMs <= t + kFutureToleranceMs &&            //
         length > 0 && length <= kMaxSealMs + kLengthSlackMs &&  //
         !isUnlocked(seal.instanceId);
}

bool SealStore::isPaused(const Seal& seal, double wall) {
  auto p = pauses_.find(seal.instanceId);
  if (!seal.suspendUntilMs) {
    if (p != pauses_.end()) pauses_.erase(p);
    return false;
  }
  const double stamp = *seal.suspendUntilMs;
  const double t = sealClock(seal.instanceId, wall);
  if (p != pauses_.end() && p->second.suspendUntilMs == stamp) return t < p->second.untilMs;
  // A stamp seen for the first time is read against the wall clock as it is now (the desktop
  // program wrote it a moment ago), and from then on the pause runs on the seal's clock.
  const double remaining = stamp - wall;
  if (!(remaining > 0) || remaining > kMaxSuspendMs) return false;
  Pause pause{stamp, t, t + remaining};
  if (p != pauses_.end() && t < p->second.untilMs) {
    // A new stamp during a pause (the desktop program clipping it to a clock set back, say) may
    // end the pause sooner, never later.
    pause.startedMs = p->second.startedMs;
    pause.untilMs = std::min(pause.untilMs, p->second.untilMs);
  }
  pauses_[seal.instanceId] = pause;
  return t < pause.untilMs;
}

bool SealStore::isUnlocked(const std::string& id) const {
  return std::find(unlockedSeals_.begin(), unlockedSeals_.end(), id) != unlockedSeals_.end();
}

void SealStore::rebaseSeals(double moved) {
  for (const auto& id : placed_) rebase_[id] += moved;
  unrebasedMs_ = 0;
}

void SealStore::resumeAfterStop() {
  if (!restoredTick_) return;
  const LastTick last = *restoredTick_;
  restoredTick_.reset();
  // Within one boot the continuous clock says how long the helper was stopped; across a restart of
  // the machine (or with a record that cannot be compared) the downtime counts nothing.
  double downtime = 0;
  bool sameBoot = bootSession_ && last.bootSession && *bootSession_ == *last.bootSession;
  if (sameBoot) {
    downtime = lastMono_ - last.continuousMs;
    // Continuous time never runs backwards within a boot: a record from the future is damaged.
    if (!(downtime >= 0) || !std::isfinite(downtime)) {
      downtime = 0;
      sameBoot = false;
    }
  }
  if (disabledRemainingMs_ > 0) disabledRemainingMs_ = std::max(0.0, disabledRemainingMs_ - downtime);
  const double jump = (lastWall_ - last.wallMs) - downtime;
  if (!std::isfinite(jump)) return;
  // What the last run had not rebased yet goes on adding up with what moved meanwhile.
  unrebasedMs_ = last.unrebasedMs + jump;
  if (sameBoot && (jump > kWallJumpMs || jump < -kWallJumpMs)) {
    char line[112];
    std::snprintf(line, sizeof line, "wall clock moved %s %.0fms while stopped — rebasing seals",
                  jump > 0 ? "forward" : "back", jump > 0 ? jump : -jump);
    env_.log(line);
  }
  if (std::abs(unrebasedMs_) > kClockJitterMs) rebaseSeals(unrebasedMs_);
}

void SealStore::adoptHardWindows(const std::vector<ScheduleWindow>& windows) {
  if (windows.empty()) return;
  SealFile file;
  if (readSealFile(adoptedPath_, file) != FileState::ok) {
    file = SealFile{};
    file.version = 1;
  }
  std::set<std::string> known;
  for (const auto& s : file.locks) known.insert(s.instanceId);
  double cutoff = 0;
  SealFile hard;
  if (readSealFile(sealsPath_, hard) == FileState::ok) {
    for (const auto& s : hard.locks) known.insert(s.instanceId);
    if (hard.released)
      for (const auto& [id, at] : *hard.released) known.insert(id);
    cutoff = hard.releasedAllBeforeMs.value_or(0);
  }

  int adoptedCount = 0;
  for (const auto& w : windows) {
    if (known.contains(w.occId) || w.startsAtMs <= unlockedAtMs_ || w.startsAtMs <= cutoff || isUnlocked(w.occId))
      continue;
    file.locks.push_back(Seal{
        .instanceId = w.occId,
        .label = w.label,
        .kind = "schedule",
        .apps = w.apps,
        .domains = w.domains,
        .sealedAtMs = w.startsAtMs,
        .endsAtMs = std::min(w.startsAtMs + kMaxSealMs, w.endsAtMs),
        .suspendUntilMs = std::nullopt,
        .sealedBootSession = std::nullopt,
        .sealedContinuousMs = std::nullopt,
    });
    known.insert(w.occId);
    ++adoptedCount;
  }
  // Old entries are only pruned when something new is written anyway, and only once the helper is
  // done with them: served to their length or unlocked. Their wall stamps say nothing of that.
  if (adoptedCount == 0) return;
  std::erase_if(file.locks, [&](const Seal& s) {
    auto served = served_.find(s.instanceId);
    return (served != served_.end() && served->second >= s.endsAtMs - s.sealedAtMs) || isUnlocked(s.instanceId);
  });
  auto text = encodeDocument(file);
  if (!text || !writeFileViaTmp(adoptedPath_, *text)) return;
  env_.log("adopted " + std::to_string(adoptedCount) + " hard schedule occurrence(s) as seals");
}

void SealStore::pruneAdopted(const std::set<std::string>& ids) {
  SealFile file;
  if (readSealFile(adoptedPath_, file) != FileState::ok) return;
  if (std::erase_if(file.locks, [&](const Seal& s) { return ids.contains(s.instanceId); }) == 0) return;
  auto text = encodeDocument(file);
  if (!text || !writeFileViaTmp(adoptedPath_, *text)) return;
  env_.log("dropped adopted seal(s) released by the app");
}

ReleaseState SealStore::appReleaseState() {
  SealFile file;
  if (readSealFile(sealsPath_, file) != FileState::ok) return {};
  ReleaseState state;
  if (file.released)
    for (const auto& [id, at] : *file.released) state.ids.insert(id);
  state.releasedAllBeforeMs = file.releasedAllBeforeMs.value_or(0);
  return state;
}

void SealStore::restoreState() {
  auto text = readFile(statePath_, kStateFileLimit);
  if (!text) return;
  auto doc = platform::parseInputJson(*text);
  if (!doc || !doc->is_object()) return;
  served_ = numberMapAt(*doc, "served").value_or(std::map<std::string, double>{});
  rebase_ = numberMapAt(*doc, "rebaseMs").value_or(std::map<std::string, double>{});
  unlockStartedAtMs_ = numberAt(*doc, "unlockStartedAtMs");
  unlockServedMs_ = numberAt(*doc, "unlockServedMs").value_or(0);
  boots_ = numberListAt(*doc, "boots").value_or(std::vector<double>{});
  sealsDisabledUntilMs_ = numberAt(*doc, "sealsDisabledUntilMs").value_or(0);
  unlockedAtMs_ = numberAt(*doc, "unlockedAtMs").value_or(0);
  unlockedSeals_ = stringListAt(*doc, "unlockedSeals").value_or(std::vector<std::string>{});
  // What is left of the boot guard, never more than its ten minutes; a file without it gives what
  // its end says against the clock now.
  auto remaining = numberAt(*doc, "sealsDisabledRemainingMs");
  if (!remaining) remaining = sealsDisabledUntilMs_ - lastWall_;
  disabledRemainingMs_ = std::isfinite(*remaining) ? std::clamp(*remaining, 0.0, kBootGuardMs) : 0;
  if (auto it = doc->find("pauses"); it != doc->end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_object()) continue;
      auto stamp = numberAt(*e, "suspendUntilMs");
      auto started = numberAt(*e, "startedMs");
      auto until = numberAt(*e, "untilMs");
      if (stamp && started && until) pauses_.emplace(e.key(), Pause{*stamp, *started, *until});
    }
  }
  if (auto it = doc->find("lastTick"); it != doc->end() && it->is_object()) {
    auto boot = it->find("bootSession");
    auto wall = numberAt(*it, "wallMs");
    auto mono = numberAt(*it, "continuousMs");
    auto unrebased = numberAt(*it, "unrebasedMs").value_or(0);
    auto enforced = stringListAt(*it, "enforcedSeals");
    if (wall && mono && std::isfinite(*wall) && std::isfinite(*mono) && std::isfinite(unrebased) && enforced) {
      std::optional<std::string> session;
      if (boot != it->end() && boot->is_string()) session = boot->get<std::string>();
      restoredTick_ = LastTick{std::move(session), *wall, *mono, unrebased};
      placed_.insert(enforced->begin(), enforced->end());
    }
  }
}

void SealStore::writeState() {
  json::Ordered o = json::Ordered::object();
  o["version"] = 1;
  o["updatedAtMs"] = env_.wallMs();
  o["served"] = served_;
  o["rebaseMs"] = rebase_;
  o["unlockServedMs"] = unlockServedMs_;
  o["boots"] = boots_;
  o["sealsDisabledUntilMs"] = sealsDisabledUntilMs_;
  o["sealsDisabledRemainingMs"] = disabledRemainingMs_;
  o["unlockedAtMs"] = unlockedAtMs_;
  o["unlockedSeals"] = unlockedSeals_;
  o["unlockStartedAtMs"] = unlockStartedAtMs_ ? json::Ordered(*unlockStartedAtMs_) : json::Ordered(nullptr);
  o["unlockRemainingMs"] = unlockStartedAtMs_ ? json::Ordered(std::max(0.0, kUnlockWaitMs - unlockServedMs_))
                                              : json::Ordered(nullptr);
  json::Ordered pauses = json::Ordered::object();
  for (const auto& [id, p] : pauses_)
    pauses[id] = json::Ordered{{"suspendUntilMs", p.suspendUntilMs}, {"startedMs", p.startedMs}, {"untilMs", p.untilMs}};
  o["pauses"] = std::move(pauses);
  // What a later start needs to find the clock change and the time that passed meanwhile.
  const json::Ordered enforced(placed_);
  // The pair of clocks only matters through their difference, which a later start compares with
  // its own, and the sum not yet rebased holds with that pair whenever they were written: while
  // the difference stays put, an unchanged state needs no rewrite every second.
  json::Ordered kept = o;
  kept.erase("updatedAtMs");
  const std::string content = kept.dump() + enforced.dump() + (bootSession_ ? *bootSession_ : std::string());
  const double offset = lastWall_ - lastMono_;
  constexpr double kRewriteEveryMs = 60'000;
  constexpr double kOffsetSlackMs = 1'000;
  if (content == writtenContent_ && std::abs(offset - writtenOffsetMs_) < kOffsetSlackMs &&
      lastMono_ - writtenMonoMs_ < kRewriteEveryMs && entryExists(statePath_))
    return;

  json::Ordered last = json::Ordered::object();
  last["bootSession"] = bootSession_ ? json::Ordered(*bootSession_) : json::Ordered(nullptr);
  last["wallMs"] = lastWall_;
  last["continuousMs"] = lastMono_;
  last["unrebasedMs"] = unrebasedMs_;
  last["enforcedSeals"] = enforced;
  o["lastTick"] = std::move(last);
  // A number that cannot be written fails the text; the previous file stays and the next tick
  // writes again.
  auto text = json::dump_file_text(o);
  if (!text) return;
  if (!writeFileViaTmp(statePath_, *text)) return;
  writtenContent_ = content;
  writtenOffsetMs_ = offset;
  writtenMonoMs_ = lastMono_;
}

}  // namespace helper
