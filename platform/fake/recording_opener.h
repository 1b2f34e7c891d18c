// An opener for tests: records every link opened and every file revealed, and fails either call
// with a text the test sets.
//
// Threads: the test's thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace platform::fake {

class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    if (openError) return std::unexpected(*openError);
    opened.push_back(target);
    return {};
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
    if (revealError) return std::unexpected(*revealError);
    revealed.push_back(file);
    return {};
  }

  std::optional<std::string> openError;
  std::optional<std::string> revealError;
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
};

}  // namespace platform::fake
