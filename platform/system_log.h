// The system log (the role NSLog plays for the helper): one line per call, written whole. The
// caller supplies the complete text, prefix included ("[kelvane-helper] ...").
//
// Threads: any; lines from different threads are never interleaved within a line.
#pragma once

#include <string_view>

namespace platform {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void log(std::string_view line) = 0;
};

// The Linux stand-in: each line goes to standard error with a trailing line feed.
SystemLog& stderrSystemLog();

}  // namespace platform
