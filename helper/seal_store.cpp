#include "helper/seal_store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "helper/command_line.h"
#include "helper/files.h"
#include "platform/json.h"
#include "platform/release_scope.h"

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

// How far the desktop program moved a seal's end for a break it recorded: its planned length.
double extensionOf(const SealPause& pause) {
  const double planned = pause.until - pause.started;
  return std::isfinite(planned) ? std::clamp(planned, 0.0, SealStore::kMaxSuspendMs) : 0;
}

}  // namespace

SealStore::SealStore(const std::filesystem::path& configPath, const Environment& env)
    : env_(env),
      dir_(supportDirOf(configPath)),
      sealsPath_(dir_ / exchange::kHardLocks.name),
      adoptedPath_(dir_ / "AdoptedLocks.json"),
      statePath_(dir_ / "HardLockState.json"),
      verdictsPath_(dir_ / "HardLockVerdicts.json"),
      lastMono_(env.continuousMs()),
      lastWall_(env.wallMs()),
      bootSession_(env.clock().bootSession()),
      hardLocksFile_(sealsPath_, exchange::kHardLocks.maxBytes),
      adoptedFile_(adoptedPath_) {
  if (!restoreState()) rebuildFromVerdicts();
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

  SealFile hard;
  switch (readSealFile(sealsPath_, hard)) {
    case FileState::missing:
      break;
    case FileState::unreadable:
      // A damaged file must never lock the user out: nothing is enforced until the desktop
      // program writes a fresh one. The verdicts published last stay as they are.
      env_.log("seal file unreadable — deleting it and failing OPEN");
      removeQuietly(sealsPath_);
      runUnlockCountdown(step, wall);
      writeState();
      return;
    case FileState::ok:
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

  // Releases go by id only: whatever a seal's stamps say, only its id releases it.
  const ReleaseState release = appReleaseState();
  std::set<std::string> released;
  for (const auto& s : taken)
    if (release.ids.contains(s.instanceId)) released.insert(s.instanceId);
  if (!released.empty()) {
    std::erase_if(taken, [&](const Seal& s) { return released.contains(s.instanceId); });
    for (const auto& id : released) forget(id);
    pruneAdopted(released);
  }

  // Bookkeeping outlives the files: a seal that leaves HardLocks.json for a moment (the desktop
  // program rewriting it, a user deleting it) comes back with its served time, rebase and pause.
  // A seal that is over is forgotten but for its id, and stays over.
  std::map<std::string, SealVerdict> verdicts;
  // A released seal still in a file (sent again after an unlock released it) is over: the desktop
  // program must not show it held.
  for (const auto& id : released) verdicts[id] = SealVerdict{};
  std::set<std::string> over;
  for (const auto& seal : taken) {
    const std::string& id = seal.instanceId;
    if (std::find(ended_.begin(), ended_.end(), id) != ended_.end()) {
      verdicts[id] = SealVerdict{};
      continue;
    }
    SealRecord& record = seals_[id];
    if (record.rebuiltLeftMs) {
      // Met again after a state that could not be read: held for what the last verdict left.
      const double length = seal.endsAtMs - seal.sealedAtMs;
      const double left =
          std::clamp(*record.rebuiltLeftMs, 0.0, std::isfinite(length) ? std::max(length, 0.0) : 0.0);
      if (!record.placed) record.rebaseMs = wall - (seal.endsAtMs - left);
      record.servedMs = std::max(record.servedMs.value_or(0), length - left);
      record.placed = true;
      record.rebuiltLeftMs.reset();
      // The verdict it left already counts the breaks over by then: none is given back again.
      if (seal.pause && (seal.pause->ended || !seal.suspendUntilMs)) {
        const double t = sealClock(id, wall);
        record.pause = Pause{seal.pause->until, t, t, 0, true};
      }
    }
    record.servedMs = record.servedMs.value_or(0) + step;
    const double s = *record.servedMs;
    if (step > 0) servedDirty_ = true;
    placeOnContinuousClock(seal, wall, mono);
    // A break the desktop program recorded is over once the page ended it, or once its seal is no
    // longer suspended: before the seal is judged, what this store did not pause of it is given
    // back.
    if (seal.pause && (seal.pause->ended || !seal.suspendUntilMs))
      settleBreak(record, seal.pause->until, extensionOf(*seal.pause), sealClock(id, wall));
    if (!isLive(seal, s, wall)) {
      // Stamped ahead of the clock: not begun yet, not over either.
      if (seal.sealedAtMs > sealClock(id, wall) + kFutureToleranceMs) continue;
      verdicts[id] = SealVerdict{};
      over.insert(id);
      continue;
    }
    liveSeals_.push_back(seal);
    record.placed = true;
    const bool paused = isPaused(seal, wall, mono);
    verdicts[id] = judge(seal, true, paused, wall);
    if (paused) continue;
    sealApps_.insert(seal.apps.begin(), seal.apps.end());
    for (const auto& d : seal.domains) sealDomains_.push_back(lowerAscii(d));
  }
  for (const auto& id : over) {
    forget(id);
    ended_.push_back(id);
  }
  if (ended_.size() > kMaxEndedSeals)
    ended_.erase(ended_.begin(), ended_.end() - static_cast<std::ptrdiff_t>(kMaxEndedSeals));
  verdicts_ = std::move(verdicts);
  publishVerdicts(mono);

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
  auto r = seals_.find(id);
  return r == seals_.end() || !r->second.rebaseMs ? wall : wall - *r->second.rebaseMs;
}

void SealStore::placeOnContinuousClock(const Seal& seal, double wall, double mono) {
  SealRecord& record = seals_[seal.instanceId];
  if (record.placed) return;
  if (!seal.sealedContinuousMs || !seal.sealedBootSession || !bootSession_ || *seal.sealedBootSession != *bootSession_)
    return;
  const double elapsed = mono - *seal.sealedContinuousMs;
  // Continuous time never runs backwards within a boot: a start ahead of it is damaged, and the
  // seal is judged on its wall stamps instead.
  if (!std::isfinite(elapsed) || elapsed < -kFutureToleranceMs) return;
  const double rebase = wall - seal.sealedAtMs - elapsed;
  if (std::isfinite(rebase)) record.rebaseMs = rebase;
}

double SealStore::endOf(const Seal& seal) const {
  auto r = seals_.find(seal.instanceId);
  return r == seals_.end() ? seal.endsAtMs : seal.endsAtMs - r->second.givenBackMs;
}

bool SealStore::isLive(const Seal& seal, double served, double wall) const {
  const double length = seal.endsAtMs - seal.sealedAtMs;
  const double end = endOf(seal);
  // Every bound is read on the seal's own clock: a seal the store has enforced, or placed on the
  // continuous clock, is judged on elapsed time; one met first on its stamps as written.
  const double t = sealClock(seal.instanceId, wall);
  return served < end - seal.sealedAtMs &&                       //
         t < end &&                                              //
         t < seal.sealedAtMs + kMaxSealAgeMs &&                  //
         seal.sealedAtMs <= t + kFutureToleranceMs &&            //
         length > 0 && length <= kMaxSealMs + kLengthSlackMs &&  //
         !isUnlocked(seal.instanceId);
}

void SealStore::settleBreak(SealRecord& record, double breakId, double extendedMs, double t) {
  std::optional<Pause>& p = record.pause;
  if (p && p->breakId == breakId) {
    if (p->settled) return;
    // Over now, unless it ran out before.
    p->untilMs = std::clamp(t, p->startedMs, p->untilMs);
    p->settled = true;
    const double givenBack = p->extendedMs - (p->untilMs - p->startedMs);
    if (std::isfinite(givenBack) && givenBack > 0) record.givenBackMs += givenBack;
    return;
  }
  if (p && !p->settled) settleBreak(record, p->breakId, p->extendedMs, t);
  // A break this store never paused: the seal was enforced all along, so none of it was taken.
  p = Pause{breakId, t, t, extendedMs, true};
  if (extendedMs > 0) record.givenBackMs += extendedMs;
}

bool SealStore::isPaused(const Seal& seal, double wall, double mono) {
  SealRecord& record = seals_[seal.instanceId];
  const double t = sealClock(seal.instanceId, wall);
  // The desktop program's record of a break that still runs (one that is over was settled before
  // the seal was judged).
  const SealPause* running = seal.pause && !seal.pause->ended ? &*seal.pause : nullptr;
  if (!seal.suspendUntilMs) return false;
  const double stamp = *seal.suspendUntilMs;
  // The break is named by the planned end the desktop program recorded it with; a suspension it
  // keeps without such a record is named by its stamp.
  const double breakId = running ? running->until : stamp;
  std::optional<Pause>& p = record.pause;
  // A suspension without a record whose stamp changes while its pause runs is the same break
  // clipped by the desktop program.
  const bool sameBreak = p && (p->breakId == breakId || (!running && t < p->untilMs && t >= p->startedMs));
  if (sameBreak) {
    // The same break, whatever stamp it carries now: it runs until the end it was placed with. A
    // stamp the desktop program clipped to a clock set back may end it sooner, never later.
    const double remaining = stamp - wall;
    if (t < p->untilMs && remaining > 0 && remaining <= kMaxSuspendMs) p->untilMs = std::min(p->untilMs, t + remaining);
    return t < p->untilMs;
  }
  // A break seen for the first time: the one before it is over. Its start is the desktop
  // program's, on the continuous clock of this boot when it has one, else now; its length the one
  // it was planned with, read against the wall clock as it is now (the desktop program wrote it a
  // moment ago).
  if (p && !p->settled) settleBreak(record, p->breakId, p->extendedMs, t);
  double started = t;
  double length = stamp - wall;
  if (running && running->startedContinuousMs && running->bootSession && bootSession_ &&
      *running->bootSession == *bootSession_) {
    const double since = mono - *running->startedContinuousMs;
    const double planned = running->until - running->started;
    if (std::isfinite(since) && since >= 0 && std::isfinite(planned) && planned > 0 && planned <= kMaxSuspendMs) {
      started = t - since;
      length = planned;
    }
  }
  if (!(length > 0) || length > kMaxSuspendMs) return false;
  p = Pause{breakId, started, started + length, running ? extensionOf(*running) : 0, false};
  return t < p->untilMs;
}

SealVerdict SealStore::judge(const Seal& seal, bool live, bool paused, double wall) const {
  if (!live) return SealVerdict{};
  const std::string& id = seal.instanceId;
  const double t = sealClock(id, wall);
  auto record = seals_.find(id);
  const bool known = record != seals_.end();
  const double end = endOf(seal);
  const double length = end - seal.sealedAtMs;
  const double left = std::min({length - (known ? record->second.servedMs.value_or(0) : 0), end - t,
                                seal.sealedAtMs + kMaxSealAgeMs - t});
  SealVerdict v{true, std::max(left, 0.0), std::nullopt};
  if (paused)
    if (known && record->second.pause) v.pausedRemainingMs = std::max(record->second.pause->untilMs - t, 0.0);
  return v;
}

void SealStore::forget(const std::string& id) { seals_.erase(id); }

void SealStore::publishVerdicts(double mono) {
  auto same = [&]() {
    if (!verdictsWritten_ || publishedBoot_ != bootSession_ || publishedVerdicts_.size() != verdicts_.size()) return false;
    auto near = [&](double now, double then) { return std::abs((mono + now) - (publishedMono_ + then)) <= kVerdictSlackMs; };
    for (const auto& [id, v] : verdicts_) {
      auto p = publishedVerdicts_.find(id);
      if (p == publishedVerdicts_.end() || p->second.held != v.held) return false;
      if (!v.held) continue;
      if (!near(v.remainingMs, p->second.remainingMs)) return false;
      if (v.pausedRemainingMs.has_value() != p->second.pausedRemainingMs.has_value()) return false;
      if (v.pausedRemainingMs && !near(*v.pausedRemainingMs, *p->second.pausedRemainingMs)) return false;
    }
    return entryExists(verdictsPath_);
  };
  if (same()) return;
  json::Ordered seals = json::Ordered::object();
  for (const auto& [id, v] : verdicts_) {
    json::Ordered e = json::Ordered::object();
    e["held"] = v.held;
    if (v.held) {
      e["remainingMs"] = std::floor(v.remainingMs);
      if (v.pausedRemainingMs) e["pausedRemainingMs"] = std::floor(*v.pausedRemainingMs);
    }
    seals[id] = std::move(e);
  }
  json::Ordered o = json::Ordered::object();
  o["version"] = 1;
  o["bootSession"] = bootSession_ ? json::Ordered(*bootSession_) : json::Ordered(nullptr);
  o["continuousMs"] = mono;
  o["seals"] = std::move(seals);
  auto text = json::dump_file_text(o);
  if (!text || !writeFileViaTmp(verdictsPath_, *text)) return;
  publishedVerdicts_ = verdicts_;
  for (auto& [id, v] : publishedVerdicts_) {
    v.remainingMs = std::floor(v.remainingMs);
    if (v.pausedRemainingMs) v.pausedRemainingMs = std::floor(*v.pausedRemainingMs);
  }
  publishedMono_ = mono;
  publishedBoot_ = bootSession_;
  verdictsWritten_ = true;
}

bool SealStore::isUnlocked(const std::string& id) const {
  return std::find(unlockedSeals_.begin(), unlockedSeals_.end(), id) != unlockedSeals_.end();
}

void SealStore::rebaseSeals(double moved) {
  for (auto& [id, record] : seals_)
    if (record.placed) record.rebaseMs = record.rebaseMs.value_or(0) + moved;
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
  const std::set<std::string> released = appReleaseState().ids;
  std::set<std::string> known = released;
  for (const auto& s : file.locks) known.insert(s.instanceId);
  SealFile hard;
  if (readSealFile(sealsPath_, hard) == FileState::ok)
    for (const auto& s : hard.locks) known.insert(s.instanceId);

  int adoptedCount = 0;
  for (const auto& w : windows) {
    if (known.contains(w.occId) || std::find(ended_.begin(), ended_.end(), w.occId) != ended_.end()) continue;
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
        .pause = std::nullopt,
    });
    known.insert(w.occId);
    ++adoptedCount;
  }
  // Old entries are only pruned when something new is written anyway, and only once the helper is
  // done with them: over or released. Their wall stamps say nothing of that.
  if (adoptedCount == 0) return;
  std::erase_if(file.locks, [&](const Seal& s) {
    return released.contains(s.instanceId) || std::find(ended_.begin(), ended_.end(), s.instanceId) != ended_.end();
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
  ReleaseState state;
  SealFile file;
  if (readSealFile(sealsPath_, file) == FileState::ok) {
    if (file.released)
      for (const auto& [id, at] : *file.released) state.ids.insert(id);
    if (file.ended)
      for (const auto& [id, at] : *file.ended) state.ids.insert(id);
    // An older desktop program released everything stamped before its cut-off. What that was is
    // read into ids once, from what is present now; after that the cut-off is never compared.
    const double cutoff = file.releasedAllBeforeMs.value_or(0);
    if (!file.releasedById.value_or(false) && cutoff > 0 && cutoff != convertedCutoffMs_) {
      releaseBefore(cutoff, cutoffReleased_, true);
      convertedCutoffMs_ = cutoff;
    }
  }
  state.ids.insert(unlockedSeals_.begin(), unlockedSeals_.end());
  state.ids.insert(unlockedWindows_.begin(), unlockedWindows_.end());
  state.ids.insert(cutoffReleased_.begin(), cutoffReleased_.end());
  state.policies.insert(unlockedRooms_.begin(), unlockedRooms_.end());
  return state;
}

namespace {

// Appends the ids not there yet, keeping the most recent `limit`.
void remember(std::vector<std::string>& list, const std::vector<std::string>& ids, std::size_t limit) {
  for (const auto& id : ids)
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  if (list.size() > limit) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(limit));
}

std::optional<ScheduleFile> readSchedules(const fs::path& dir) {
  auto text = readFile(dir / exchange::kSchedules.name, exchange::kSchedules.maxBytes);
  if (!text) return std::nullopt;
  auto file = decodeDocument<ScheduleFile>(*text);
  if (!file || file->version != 1) return std::nullopt;
  return std::move(*file);
}

std::optional<StudyRoomPolicy> readRoomPolicy(const fs::path& dir) {
  auto text = readFile(dir / exchange::kStudyRoom.name, exchange::kStudyRoom.maxBytes);
  if (!text) return std::nullopt;
  auto file = decodeDocument<StudyRoomFile>(*text);
  if (!file || file->version != 1) return std::nullopt;
  return file->policy;
}

}  // namespace

namespace {

// The schedule occurrences and the study room as the shared release rule takes them.
std::vector<release_scope::Occurrence> occurrencesOf(const std::optional<ScheduleFile>& schedules) {
  std::vector<release_scope::Occurrence> out;
  if (schedules)
    for (const auto& w : schedules->windows) out.push_back({w.occId, w.startsAtMs});
  return out;
}

std::optional<release_scope::Room> roomOf(const std::optional<StudyRoomPolicy>& policy) {
  if (!policy) return std::nullopt;
  return release_scope::Room{policy->policyId, policy->sessionId, policy->startsAtMs};
}

}  // namespace

void SealStore::releaseBefore(double cutoff, std::vector<std::string>& ids, bool seals) {
  std::vector<std::string> found;
  for (const auto& path : {sealsPath_, adoptedPath_}) {
    SealFile file;
    if (seals && readSealFile(path, file) == FileState::ok)
      for (const auto& seal : file.locks)
        if (seal.sealedAtMs <= cutoff) found.push_back(seal.instanceId);
  }
  // The release rule at the cut-off, for a room too only when it had begun by then: an older
  // file's cut-off released what was stamped before it.
  auto room = readRoomPolicy(dir_);
  if (room && room->startsAtMs > cutoff) room.reset();
  for (auto& id : release_scope::covered_ids(occurrencesOf(readSchedules(dir_)), roomOf(room), cutoff))
    found.push_back(std::move(id));
  remember(ids, found, kMaxUnlockedSeals);
}

void SealStore::releaseOpenWindowsAndRoom(double wallNow) {
  remember(unlockedWindows_,
           release_scope::covered_ids(occurrencesOf(readSchedules(dir_)), roomOf(readRoomPolicy(dir_)), wallNow),
           kMaxUnlockedSeals);
}

bool SealStore::restoreState() {
  auto text = readFile(statePath_, kStateFileLimit);
  if (!text) return text.error() == ReadError::missing;
  auto doc = platform::parseInputJson(*text);
  if (!doc || !doc->is_object()) return false;
  for (const auto& [id, ms] : numberMapAt(*doc, "served").value_or(std::map<std::string, double>{}))
    seals_[id].servedMs = ms;
  for (const auto& [id, ms] : numberMapAt(*doc, "rebaseMs").value_or(std::map<std::string, double>{}))
    seals_[id].rebaseMs = ms;
  for (const auto& [id, ms] : numberMapAt(*doc, "givenBackMs").value_or(std::map<std::string, double>{}))
    if (std::isfinite(ms) && ms > 0) seals_[id].givenBackMs = ms;
  unlockStartedAtMs_ = numberAt(*doc, "unlockStartedAtMs");
  unlockServedMs_ = numberAt(*doc, "unlockServedMs").value_or(0);
  boots_ = numberListAt(*doc, "boots").value_or(std::vector<double>{});
  sealsDisabledUntilMs_ = numberAt(*doc, "sealsDisabledUntilMs").value_or(0);
  unlockedAtMs_ = numberAt(*doc, "unlockedAtMs").value_or(0);
  unlockedSeals_ = stringListAt(*doc, "unlockedSeals").value_or(std::vector<std::string>{});
  unlockedWindows_ = stringListAt(*doc, "unlockedWindows").value_or(std::vector<std::string>{});
  unlockedRooms_ = stringListAt(*doc, "unlockedRooms").value_or(std::vector<std::string>{});
  cutoffReleased_ = stringListAt(*doc, "cutoffReleased").value_or(std::vector<std::string>{});
  convertedCutoffMs_ = numberAt(*doc, "convertedCutoffMs").value_or(0);
  ended_ = stringListAt(*doc, "endedSeals").value_or(std::vector<std::string>{});
  // What is left of the boot guard, never more than its ten minutes; a file without it gives what
  // its end says against the clock now.
  auto remaining = numberAt(*doc, "sealsDisabledRemainingMs");
  if (!remaining) remaining = sealsDisabledUntilMs_ - lastWall_;
  disabledRemainingMs_ = std::isfinite(*remaining) ? std::clamp(*remaining, 0.0, kBootGuardMs) : 0;
  if (auto it = doc->find("bootStarts"); it != doc->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto mono = numberAt(e, "continuousMs");
      if (!mono || !std::isfinite(*mono)) continue;
      std::optional<std::string> session;
      if (auto b = e.find("bootSession"); b != e.end() && b->is_string()) session = b->get<std::string>();
      bootStarts_.push_back(BootStart{std::move(session), *mono});
    }
  }
  if (auto it = doc->find("pauses"); it != doc->end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_object()) continue;
      // A record of an older helper is named by the stamp it was placed from.
      auto id = numberAt(*e, "breakId");
      if (!id) id = numberAt(*e, "suspendUntilMs");
      auto started = numberAt(*e, "startedMs");
      auto until = numberAt(*e, "untilMs");
      // An older record says nothing of the extension: it gives nothing back.
      const double extended = numberAt(*e, "extendedMs").value_or(0);
      auto settled = e->find("settled");
      if (id && started && until && std::isfinite(extended))
        seals_[e.key()].pause = Pause{*id, *started, *until, std::max(extended, 0.0),
                                      settled != e->end() && settled->is_boolean() && settled->get<bool>()};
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
      for (const auto& id : *enforced) seals_[id].placed = true;
    }
  }
  // A file of an older helper kept its unlock as a cut-off (for seals too when it did not list
  // them): it is read into ids once, from what is present now.
  if (unlockedAtMs_ > 0 && !doc->contains("unlockedWindows"))
    releaseBefore(unlockedAtMs_, cutoffReleased_, !doc->contains("unlockedSeals"));
  return true;
}

void SealStore::rebuildFromVerdicts() {
  // The bookkeeping could not be read. Served time is not reset: every seal the last published
  // verdicts held stays held for what they left (less the time since, within this boot), and
  // every seal they gave over stays over.
  env_.log("hard-lock state unreadable — holding seals as last published");
  auto text = readFile(verdictsPath_, kStateFileLimit);
  if (!text) return;
  auto doc = platform::parseInputJson(*text);
  if (!doc || !doc->is_object()) return;
  auto seals = doc->find("seals");
  if (seals == doc->end() || !seals->is_object()) return;
  double since = 0;
  auto boot = doc->find("bootSession");
  auto at = numberAt(*doc, "continuousMs");
  if (at && bootSession_ && boot != doc->end() && boot->is_string() && boot->get<std::string>() == *bootSession_) {
    const double d = lastMono_ - *at;
    if (std::isfinite(d) && d > 0) since = d;
  }
  for (auto e = seals->begin(); e != seals->end(); ++e) {
    if (!e->is_object()) continue;
    auto held = e->find("held");
    if (held == e->end() || !held->is_boolean()) continue;
    if (!held->get<bool>()) {
      ended_.push_back(e.key());
      continue;
    }
    auto remaining = numberAt(*e, "remainingMs");
    if (remaining && std::isfinite(*remaining)) seals_[e.key()].rebuiltLeftMs = std::max(*remaining - since, 0.0);
  }
}

void SealStore::writeState() {
  json::Ordered o = json::Ordered::object();
  o["version"] = 1;
  o["updatedAtMs"] = env_.wallMs();
  std::map<std::string, double> served, rebase, givenBack;
  std::set<std::string> placed;
  json::Ordered pauses = json::Ordered::object();
  for (const auto& [id, record] : seals_) {
    if (record.servedMs) served[id] = *record.servedMs;
    if (record.rebaseMs) rebase[id] = *record.rebaseMs;
    if (record.placed) placed.insert(id);
    if (const auto& p = record.pause)
      pauses[id] = json::Ordered{{"breakId", p->breakId},       {"startedMs", p->startedMs}, {"untilMs", p->untilMs},
                                 {"extendedMs", p->extendedMs}, {"settled", p->settled}};
    if (record.givenBackMs > 0) givenBack[id] = record.givenBackMs;
  }
  o["rebaseMs"] = rebase;
  o["unlockServedMs"] = unlockServedMs_;
  // `boots` (wall times) is kept for older readers; the guard counts `bootStarts`.
  o["boots"] = boots_;
  json::Ordered starts = json::Ordered::array();
  for (const auto& b : bootStarts_)
    starts.push_back(json::Ordered{{"bootSession", b.bootSession ? json::Ordered(*b.bootSession) : json::Ordered(nullptr)},
                                   {"continuousMs", b.continuousMs}});
  o["bootStarts"] = std::move(starts);
  o["sealsDisabledUntilMs"] = sealsDisabledUntilMs_;
  o["sealsDisabledRemainingMs"] = disabledRemainingMs_;
  o["unlockedAtMs"] = unlockedAtMs_;
  o["unlockedSeals"] = unlockedSeals_;
  o["unlockedWindows"] = unlockedWindows_;
  o["unlockedRooms"] = unlockedRooms_;
  o["cutoffReleased"] = cutoffReleased_;
  o["convertedCutoffMs"] = convertedCutoffMs_;
  o["endedSeals"] = ended_;
  o["unlockStartedAtMs"] = unlockStartedAtMs_ ? json::Ordered(*unlockStartedAtMs_) : json::Ordered(nullptr);
  o["unlockRemainingMs"] = unlockStartedAtMs_ ? json::Ordered(std::max(0.0, kUnlockWaitMs - unlockServedMs_))
                                              : json::Ordered(nullptr);
  o["pauses"] = std::move(pauses);
  o["givenBackMs"] = givenBack;
  // What a later start needs to find the clock change and the time that passed meanwhile.
  const json::Ordered enforced(placed);
  // The state is written when it changes, and only then: served time while a seal is held (with
  // the last tick, so a restart of the machine finds when the helper last ran), a clock change,
  // anything else at once. An idle state is not rewritten. The pair of clocks only matters
  // through their difference, which a later start compares with its own.
  json::Ordered kept = o;
  kept.erase("updatedAtMs");
  const std::string content = kept.dump() + enforced.dump() + (bootSession_ ? *bootSession_ : std::string());
  const double offset = lastWall_ - lastMono_;
  constexpr double kOffsetSlackMs = 1'000;
  if (content == writtenContent_ && std::abs(offset - writtenOffsetMs_) < kOffsetSlackMs && !servedDirty_ &&
      entryExists(statePath_))
    return;

  o["served"] = served;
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
  // Never past the cap, which is also what a start reads back: the oldest ids of seals long over
  // go first.
  while (text->size() > kStateFileLimit && !ended_.empty()) {
    ended_.erase(ended_.begin(), ended_.begin() + static_cast<std::ptrdiff_t>((ended_.size() + 1) / 2));
    o["endedSeals"] = ended_;
    text = json::dump_file_text(o);
    if (!text) return;
  }
  if (text->size() > kStateFileLimit) {
    env_.log("hard-lock state too large to write — keeping the previous file");
    return;
  }
  if (!writeFileViaTmp(statePath_, *text)) return;
  writtenContent_ = content;
  writtenOffsetMs_ = offset;
  writtenMonoMs_ = lastMono_;
  servedDirty_ = false;
}

}  // namespace helper
