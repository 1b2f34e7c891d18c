// Where each piece of simulated Mac state lives under the root (platform::macRoot()). Both the
// stand-ins inside the programs and the command-line tools that drive the simulated Mac resolve
// paths here, so a test that points KELVANE_MAC_ROOT at a temporary folder gets a whole private
// Mac. Pure functions; any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace macsim {

namespace fs = std::filesystem;

// A file naming the pid of the frontmost application (decimal, optional trailing newline).
fs::path frontmostFile(const fs::path& root);

// The tab state of one browser, by bundle identifier. Only identifiers that are safe as a file name
// (see isSafeBundleId) have a state file.
fs::path browsersDir(const fs::path& root);
fs::path browserStateFile(const fs::path& root, std::string_view bundleId);

// Automation consent per target application and the scripted answers to a consent prompt.
fs::path consentFile(const fs::path& root);

// Every script the simulated scripting bridge receives, one JSON object per line.
fs::path scriptLogFile(const fs::path& root);

// launchd: one file per job under launchd/jobs/<domain>/, and a log of every launchctl call.
fs::path launchdDir(const fs::path& root);
fs::path launchctlCallLog(const fs::path& root);

// Reverse-DNS identifiers as bundles use them: ASCII letters, digits, '.', '-' and '_', not empty,
// not starting with '.', at most 255 bytes. Anything else is refused where an identifier becomes
// part of a path.
bool isSafeBundleId(std::string_view id);

}  // namespace macsim
