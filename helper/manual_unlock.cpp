// The three ways out of a hard lock that the seal store carries, so that the helper can never
// hold a user for good: the manual unlock (an entry named UNLOCK... in the support directory and a
// ten-minute countdown on served time), the boot guard against crash loops, and the self-removal
// once the application has been deleted. Also the README that tells the user how to unlock.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "helper/files.h"
#include "helper/seal_store.h"

#ifndef KELVANE_HELP_ADDRESS
#error "KELVANE_HELP_ADDRESS must be set by the build"
#endif

namespace helper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerPrefix = "UNLOCK";

// Every entry of `dir` whose name begins with "UNLOCK", or none when the folder cannot be listed
// (then no marker counts as present, and nothing is deleted).
// Listed at every tick: names are compared as the kernel hands them over, and only a marker's
// path is built.
std::optional<std::vector<fs::path>> listMarkers(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<fs::path> markers;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    if (std::string_view(entry->d_name).starts_with(kMarkerPrefix)) markers.push_back(dir / entry->d_name);
    errno = 0;
  }
  const bool failed = errno != 0;
  ::closedir(d);
  if (failed) return std::nullopt;
  return markers;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::string unlockReadmeText() {
  return std::string(
             "Kelvane \u2014 how to unlock, if you ever need to\n"
             "=============================================\n"
             "\n"
             "You are never stuck. Pick whichever is easiest.\n"
             "\n"
             "1. THE 10-MINUTE UNLOCK  (works even if the app is closed or signed out)\n"
             "   Create an empty file called  UNLOCK  in THIS folder:\n"
             "     ~/Library/Application Support/in.kelvane.desktop/\n"
             "   (Finder -> Go -> Go to Folder -> paste that path -> make an empty file\n"
             "    named UNLOCK. A .txt on the end is fine.)\n"
             "   Everything unlocks 10 minutes later. Delete the file to cancel.\n"
             "   This works even with Kelvane closed \u2014 nothing else needs to be running.\n"
             "\n"
             "2. UNINSTALL\n"
             "   Drag Kelvane.app to the Trash. Every lock lifts within a few seconds.\n"
             "\n"
             "Questions: ") +
         KELVANE_HELP_ADDRESS;
}

void SealStore::runUnlockCountdown(double step, double wallNow) {
  auto markers = listMarkers(dir_);
  if (!markers || markers->empty()) {
    if (unlockStartedAtMs_) {
      env_.log("manual unlock cancelled");
      unlockStartedAtMs_.reset();
      unlockServedMs_ = 0;
    }
    return;
  }
  if (!unlockStartedAtMs_) {
    unlockStartedAtMs_ = wallNow;
    unlockServedMs_ = 0;
    env_.log("manual unlock requested — releasing everything in 10 minutes");
  }
  // The tick that first sees the marker counts already; the step is capped, so sleep and a
  // stopped helper barely move the countdown.
  unlockServedMs_ += step;
  if (unlockServedMs_ >= kUnlockWaitMs) fireUnlock(wallNow);
}

void SealStore::fireUnlock(double wallNow) {
  env_.log("manual unlock elapsed — releasing every seal");
  // What exists now is released by its ids, whatever its stamps say: the seals, the schedule
  // occurrences that have begun and the study-room policy. A seal, occurrence or room written
  // after the unlock is enforced, even when a clock set back stamps it earlier. unlockedAtMs is
  // only reported.
  unlockedAtMs_ = wallNow;
  releaseOpenWindowsAndRoom(wallNow);
  std::vector<std::string> released;
  for (const auto& seal : liveSeals_) released.push_back(seal.instanceId);
  for (const auto& path : {sealsPath_, adoptedPath_}) {
    SealFile file;
    if (readSealFile(path, file) == FileState::ok)
      for (const auto& seal : file.locks) released.push_back(seal.instanceId);
  }
  for (auto& id : released) {
    if (isUnlocked(id)) continue;
    unlockedSeals_.push_back(std::move(id));
  }
  if (unlockedSeals_.size() > kMaxUnlockedSeals)
    unlockedSeals_.erase(unlockedSeals_.begin(),
                         unlockedSeals_.end() - static_cast<std::ptrdiff_t>(kMaxUnlockedSeals));
  removeQuietly(sealsPath_);
  removeQuietly(adoptedPath_);
  if (auto markers = listMarkers(dir_)) {
    for (const auto& marker : *markers) {
      // remove_all never follows a symbolic link: a link named UNLOCK... goes, its target stays.
      std::error_code ignored;
      fs::remove_all(marker, ignored);
    }
  }
  unlockStartedAtMs_.reset();
  unlockServedMs_ = 0;
  sealApps_.clear();
  sealDomains_.clear();
  liveSeals_.clear();
  // The verdict follows in the same tick: the desktop program never shows a released seal held.
  for (auto& [id, verdict] : verdicts_) verdict = SealVerdict{};
  publishVerdicts(lastMono_);
}

void SealStore::recordBoot() {
  const double now = env_.wallMs();
  boots_.push_back(now);
  if (boots_.size() > kMaxBoots) boots_.erase(boots_.begin(), boots_.end() - static_cast<std::ptrdiff_t>(kMaxBoots));
  // Starts are counted on the continuous clock of their boot, so setting the wall clock cannot
  // make one start look like many. A start of another boot, or one stamped ahead of now, is not
  // recent.
  bootStarts_.push_back(BootStart{bootSession_, lastMono_});
  if (bootStarts_.size() > kMaxBoots)
    bootStarts_.erase(bootStarts_.begin(), bootStarts_.end() - static_cast<std::ptrdiff_t>(kMaxBoots));
  const auto recent = std::count_if(bootStarts_.begin(), bootStarts_.end(), [&](const BootStart& b) {
    const double age = lastMono_ - b.continuousMs;
    return b.bootSession == bootSession_ && age >= 0 && age < kBootWindowMs;
  });
  if (static_cast<std::size_t>(recent) > kMaxBootsInWindow) {
    sealsDisabledUntilMs_ = now + kBootGuardMs;
    disabledRemainingMs_ = kBootGuardMs;
    env_.log("crash-loop detected (" + std::to_string(recent) + " starts/2min) — seals disabled for 10 minutes");
  }
  writeState();
}

void SealStore::writeReadme() {
  const fs::path path = dir_ / "README-UNLOCK.txt";
  // An edited or older text is the user's: left alone.
  if (entryExists(path)) return;
  [[maybe_unused]] auto ignored = writeFileAtomically(path, unlockReadmeText());
}

void SealStore::selfDestruct() {
  env_.log("app bundle removed — releasing every seal and exiting");
  removeQuietly(sealsPath_);
  removeQuietly(adoptedPath_);
  removeQuietly(statePath_);
  // Booting out the job that runs this process ends the process, so that job goes last; otherwise
  // the other job would outlive the application.
  std::vector<std::string> labels{kLaunchAgentLabel, kBackgroundItemLabel};
  if (auto own = env_.launchdJobLabel())
    std::stable_partition(labels.begin(), labels.end(), [&](const std::string& l) { return l != *own; });
  auto* launchctl = env_.platform().launchctl;
  if (launchctl == nullptr) return;
  const std::string domain = "gui/" + std::to_string(env_.userId()) + "/";
  for (const auto& label : labels) launchctl->run({"bootout", domain + label});
}

}  // namespace helper
