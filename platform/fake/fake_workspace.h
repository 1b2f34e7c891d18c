// A scripted workspace for tests. Applications are started and ended by the test; a
// force-termination the fake accepts takes effect only at the next `turn()`, as on the real
// system, where the process usually still runs right after the request. Launch notices are
// queued and delivered by `turn()` as well (before terminations are applied).
//
// Threads: the test's thread only.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/workspace.h"

namespace platform::fake {

class ScriptedApplication final : public RunningApplication {
 public:
  ScriptedApplication(pid_t pid, std::optional<std::string> bundleId,
                      std::optional<std::chrono::system_clock::time_point> launchDate = std::nullopt,
                      std::optional<std::filesystem::path> bundleURL = std::nullopt)
      : pid_(pid), bundle_id_(std::move(bundleId)), launch_date_(launchDate), bundle_url_(std::move(bundleURL)) {}

  pid_t processIdentifier() const override { return pid_; }
  std::optional<std::string> bundleIdentifier() const override { return bundle_id_; }
  std::optional<std::chrono::system_clock::time_point> launchDate() const override { return launch_date_; }
  std::optional<std::filesystem::path> bundleURL() const override { return bundle_url_; }
  bool isTerminated() const override { return terminated_; }
  bool forceTerminate() override {
    ++termination_requests_;
    if (refuse_termination || terminated_) return false;
    pending_termination_ = true;
    return true;
  }

  // Test controls.
  bool refuse_termination = false;           // forceTerminate answers false and nothing happens
  bool survive_termination = false;          // accepted, but the process never ends
  int terminationRequests() const { return termination_requests_; }
  bool terminationPending() const { return pending_termination_; }
  // Ends the process now (it quit by itself, or a turn applied the termination).
  void end() {
    terminated_ = true;
    pending_termination_ = false;
  }

 private:
  friend class FakeWorkspace;
  pid_t pid_;
  std::optional<std::string> bundle_id_;
  std::optional<std::chrono::system_clock::time_point> launch_date_;
  std::optional<std::filesystem::path> bundle_url_;
  bool terminated_ = false;
  bool pending_termination_ = false;
  int termination_requests_ = 0;
};

class FakeWorkspace final : public Workspace {
 public:
  std::vector<RunningApplicationRef> runningApplications() override {
    ++running_queries_;
    return {apps_.begin(), apps_.end()};
  }
  RunningApplicationRef frontmostApplication() override { return frontmost_; }
  void observeLaunches(LaunchObserver fn) override { observers_.push_back(std::move(fn)); }

  // Adds an application that was already running (no launch notice).
  std::shared_ptr<ScriptedApplication> addRunning(pid_t pid, std::optional<std::string> bundleId,
                                                  std::optional<std::chrono::system_clock::time_point> launchDate = {},
                                                  std::optional<std::filesystem::path> bundleURL = {}) {
    auto app = std::make_shared<ScriptedApplication>(pid, std::move(bundleId), launchDate, std::move(bundleURL));
    apps_.push_back(app);
    return app;
  }
  // Starts an application: listed at once, its launch notice delivered at the next turn().
  std::shared_ptr<ScriptedApplication> launch(pid_t pid, std::optional<std::string> bundleId,
                                              std::optional<std::chrono::system_clock::time_point> launchDate = {},
                                              std::optional<std::filesystem::path> bundleURL = {}) {
    auto app = addRunning(pid, std::move(bundleId), launchDate, std::move(bundleURL));
    pending_notices_.push_back(app);
    return app;
  }
  // Queues a launch notice that carries no application.
  void postEmptyLaunchNotice() { pending_notices_.push_back(nullptr); }
  void setFrontmost(RunningApplicationRef app) { frontmost_ = std::move(app); }

  // One later turn of the run loop: delivers queued launch notices, then ends every process whose
  // termination was accepted (unless it survives) and drops ended processes from the list.
  void turn() {
    auto notices = std::move(pending_notices_);
    pending_notices_.clear();
    for (const auto& app : notices)
      for (const auto& fn : observers_) fn(app);
    for (const auto& app : apps_)
      if (app->pending_termination_ && !app->survive_termination) app->end();
    std::erase_if(apps_, [](const auto& a) { return a->isTerminated(); });
    if (frontmost_ && frontmost_->isTerminated()) frontmost_.reset();
  }

  int runningQueries() const { return running_queries_; }
  std::size_t observerCount() const { return observers_.size(); }

 private:
  std::vector<std::shared_ptr<ScriptedApplication>> apps_;
  std::vector<RunningApplicationRef> pending_notices_;
  std::vector<LaunchObserver> observers_;
  RunningApplicationRef frontmost_;
  int running_queries_ = 0;
};

}  // namespace platform::fake
