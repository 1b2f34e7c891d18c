#include "platform/system_log.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace platform {
namespace {

class StderrSystemLog final : public SystemLog {
 public:
  void log(std::string_view line) override {
    std::string text(line);
    text += '\n';
    std::lock_guard lock(mutex_);
    // One write per line so that lines of concurrent writers (and of other processes sharing the
    // stream) stay whole.
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
};

}  // namespace

SystemLog& stderrSystemLog() {
  static StderrSystemLog log;
  return log;
}

}  // namespace platform
