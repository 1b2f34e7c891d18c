// Where the simulated Mac lives. Folders that are absolute on a Mac ("/Applications",
// "/System/Applications", "/Volumes", the stand-in tools' "/usr/bin") are folders under one root
// here; folders under the home directory ("~/Applications", "~/Library/...") stay under HOME.
//
// Only platform/ reads KELVANE_MAC_ROOT; the programs ask these functions instead.
#pragma once

#include <filesystem>
#include <vector>

namespace platform {

// $KELVANE_MAC_ROOT when set and non-empty, else "$HOME/.kelvane-mac", else "/tmp/kelvane-mac".
std::filesystem::path macRoot();

// A macOS absolute path ("/Applications/Safari.app") mapped into the simulated Mac.
std::filesystem::path macPath(const std::filesystem::path& absolute);

// The application folders searched for bundles: /Applications, /System/Applications (both in the
// root) and ~/Applications (under HOME, when HOME is set).
std::vector<std::filesystem::path> applicationFolders();

}  // namespace platform
