// The simulated Mac's scripting bridge to the supported browsers: what the system does when a
// program runs a script addressed to an application, and when it asks, without prompting, whether
// it may script one.
//
// A script names its target application; the bridge finds it among the running applications of
// the simulated Mac (it never launches one: a target that does not run answers -600), checks
// Automation consent (denied: -1743; undetermined: the configured prompt answer is recorded and
// applied, or, with no answer, -1744), then runs the script on that browser's tab-state file.
// Every script received is appended to the script log with its outcome.
//
// One instance per thread; several processes may use the same root at once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/macsim/applescript.h"
#include "platform/macsim/browser_state.h"
#include "platform/macsim/consent.h"
#include "platform/macsim/file_util.h"
#include "platform/macsim/process_table.h"

namespace macsim {

// The browsers whose scripting dictionaries the simulated Mac knows, by bundle identifier.
std::optional<Dialect> browserDialect(std::string_view bundleId);

class ScriptingBridge {
 public:
  // The running applications for which a predicate holds, as ProcessTable::runningWhere answers.
  using RunningWhere = std::function<std::vector<AppRef>(const std::function<bool(const Application&)>&)>;

  // With a process table of its own.
  explicit ScriptingBridge(std::filesystem::path root, ProcessTable::FolderSource folders = {});
  // Finds target applications through `running`, so it can share a table with other users.
  ScriptingBridge(std::filesystem::path root, RunningWhere running);

  std::expected<ScriptValue, ScriptError> execute(std::string_view source);

  // 0 granted, -1744 consent would be needed, -1743 denied, -600 the target does not run, -10000
  // the consent file cannot be read.
  int determinePermission(std::string_view bundleId);

 private:
  struct Target {
    std::string bundleId;
    Dialect dialect;
  };
  std::expected<Target, ScriptError> resolve(const std::string& name);
  std::expected<void, ScriptError> authorize(const Target& target, const std::string& name, bool& prompted);

  // What was read from a file, kept for as long as the file stays as it was: the consent and tab
  // files are read at every script, and scripts come once a second.
  template <class T>
  struct Settled {
    std::optional<FileStamp> stamp;
    T value;
  };
  std::expected<ConsentRecords, std::string> consent();
  std::expected<BrowserState, std::string> browserState(const std::string& bundleId);

  std::filesystem::path root_;
  RunningWhere running_;
  Settled<ConsentRecords> consent_;
  std::map<std::string, Settled<BrowserState>> browsers_;
};

}  // namespace macsim
