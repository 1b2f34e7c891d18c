// An AppService for unit tests: the class is present or not, the service object exists or not,
// and each status read takes the next number of a scripted sequence (the last one repeats).
// Registration and unregistration answer scripted errors; every call is recorded by name.
// Safe to call from several threads at once.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_service.h"

namespace platform::fake {

class FakeAppService final : public AppService {
 public:
  bool classIsPresent = true;
  bool serviceExists = true;
  std::vector<int> statuses{kAppServiceNotRegistered};
  std::optional<std::string> registerError;
  std::optional<std::string> unregisterError;
  // Runs after each registration (e.g. to make the class vanish before the next read).
  std::function<void(FakeAppService&)> afterRegister;

  bool classPresent() override { return classIsPresent; }

  std::unique_ptr<AgentService> agentService(std::string_view plistName) override {
    record("service " + std::string(plistName));
    if (!classIsPresent || !serviceExists) return nullptr;
    return std::make_unique<Service>(*this);
  }

  std::optional<std::string> openSystemSettingsLoginItems() override {
    record("openSettings");
    return settingsAnswer;
  }
  std::optional<std::string> settingsAnswer;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c == name ? 1 : 0;
    return n;
  }

 private:
  class Service final : public AgentService {
   public:
    explicit Service(FakeAppService& owner) : owner_(owner) {}
    int status() override {
      std::lock_guard lock(owner_.mu_);
      owner_.calls_.push_back("status");
      const auto& s = owner_.statuses;
      if (s.empty()) return kAppServiceNotRegistered;
      const int value = s[std::min(owner_.nextStatus_, s.size() - 1)];
      ++owner_.nextStatus_;
      return value;
    }
    std::expected<void, std::string> registerService() override {
      owner_.record("register");
      if (owner_.afterRegister) owner_.afterRegister(owner_);
      if (owner_.registerError) return std::unexpected(*owner_.registerError);
      return {};
    }
    std::expected<void, std::string> unregisterService() override {
      owner_.record("unregister");
      if (owner_.unregisterError) return std::unexpected(*owner_.unregisterError);
      return {};
    }

   private:
    FakeAppService& owner_;
  };

  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::size_t nextStatus_ = 0;
};

}  // namespace platform::fake
