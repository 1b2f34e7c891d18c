// A SystemTool for unit tests: every call is recorded, and a handler chosen per tool name decides
// the answer (it may also act, e.g. write the file a converter would). A tool without a handler
// cannot be started. Safe to call from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_tool.h"

namespace platform::fake {

class FakeSystemTool final : public SystemTool {
 public:
  using Handler = std::function<std::expected<ToolOutput, std::string>(const std::vector<std::string>& args)>;

  struct Call {
    std::string tool;
    std::vector<std::string> args;
  };

  void on(std::string tool, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[std::move(tool)] = std::move(handler);
  }

  std::expected<ToolOutput, std::string> run(std::string_view tool, const std::vector<std::string>& args) override {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(tool), args});
      auto it = handlers_.find(std::string(tool));
      if (it == handlers_.end()) return std::unexpected("tool not found: " + std::string(tool));
      handler = it->second;
    }
    return handler(args);
  }

  // Recorded like `run`; succeeds when the tool has a handler that does not fail (its output is
  // dropped, as nobody waits for a started tool).
  std::expected<void, std::string> start(std::string_view tool, const std::vector<std::string>& args) override {
    auto outcome = run(tool, args);
    if (!outcome) return std::unexpected(outcome.error());
    return {};
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  std::size_t callsTo(std::string_view tool) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.tool == tool ? 1 : 0;
    return n;
  }

  // An answer of a tool that exited with `code` after printing `out` and `err`.
  static ToolOutput exited(int code, std::string out = {}, std::string err = {}) {
    ToolOutput o;
    o.exitCode = code;
    o.out = std::move(out);
    o.err = std::move(err);
    return o;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<Call> calls_;
};

}  // namespace platform::fake
