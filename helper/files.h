// File reading and the ways the helper replaces its own files. Every function reports failure as
// a value; callers decide (per file) whether to log it or drop it silently.
//
// Every file the helper reads goes through platform/input_file.h: never blocking (a named pipe or
// a device at the path is unreadable, not a wait), regular files only, no link at the path, and
// at most 1 MiB unless the caller gives a smaller bound. The files the desktop program writes are
// read with the bounds of platform/exchange_files.h, the ones its writers keep to.
//
// Temporary files of the atomic write are hidden names (".<name>.XXXXXX") in the target's folder,
// so they never look like an "UNLOCK" marker and a reader never sees a partial target.
// Any thread; nothing is locked.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exchange_files.h"
#include "platform/input_file.h"

namespace helper {

// missing: nothing at the path; unreadable: something that is no readable regular file (a folder,
// a pipe, a link, no permission, an I/O error); tooLarge: over the bound.
using ReadError = platform::InputFileError;

// The whole file; a file larger than `maxBytes` is refused without reading it whole.
std::expected<std::string, ReadError> readFile(const std::filesystem::path& path,
                                               std::size_t maxBytes = platform::kInputFileMaxBytes);

// A file the helper reads every tick, decoded again only when what stands at its path changed
// since the last read (platform::InputFileWatch): the decoded result of an unchanged file is the
// one kept. `Decoded` is whatever the caller makes of the read (including its failure).
template <typename Decoded>
class WatchedFile {
 public:
  explicit WatchedFile(std::filesystem::path path, std::size_t maxBytes = platform::kInputFileMaxBytes)
      : watch_(std::move(path), {.maxBytes = maxBytes}) {}

  const std::filesystem::path& path() const { return watch_.path(); }
  // `decode` is called with the read (text or error) when the file changed, else not at all.
  template <typename Decode>
  const Decoded& get(Decode&& decode) {
    if (!decoded_ || watch_.changed()) decoded_ = decode(watch_.read());
    return *decoded_;
  }

 private:
  platform::InputFileWatch watch_;
  std::optional<Decoded> decoded_;
};

// Whether an entry (of any kind) exists at `path`, without following a final symbolic link.
bool entryExists(const std::filesystem::path& path);

// Atomic replacement: a unique temporary file in the same folder, written whole, then renamed
// over the target. The target is replaced whole or not at all. Errors carry the system's text.
std::expected<void, std::string> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Replacement through "<target>.tmp": written whole there, then renamed over the target.
std::expected<void, std::string> writeFileViaTmp(const std::filesystem::path& target, std::string_view bytes);

// A file the helper replaces again and again, mostly with the same text. Writing the text last
// written is left out while the entry at the path is still the very file that write left (same
// device, inode, size, modification and change times): readers find the same bytes either way.
// Anything else there (the file removed, replaced or changed) is replaced atomically as usual.
class RewrittenFile {
 public:
  explicit RewrittenFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  std::expected<void, std::string> write(std::string_view text);

  struct Identity {
    unsigned long long device = 0, inode = 0;
    long long size = 0, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const Identity&) const = default;
  };

 private:
  std::filesystem::path path_;
  std::string text_;
  std::optional<Identity> written_;  // none: nothing written yet, or not known what is there
};


}  // namespace helper
