// The one way both programs read a file that another program (or the user) can put in their way:
// the helper's inputs (BlockConfig.json, HardLocks.json, Schedules.json, StudyRoom.json,
// AutomationProbe.json, Settings.json, its own state files) and the desktop program's readers of
// the helper's files (HelperHealth.json, BlockStats.json, AutomationStatus.json,
// HardLockState.json, StudyRoomObservations.json).
//
// Whatever stands at the path, a read never blocks and never costs more than its bound:
//  - the file is opened with O_NONBLOCK (a named pipe, a device or a socket cannot hold the caller
//    in open() or read()) and, unless links are allowed, O_NOFOLLOW;
//  - only a regular file is accepted (fstat on the opened descriptor, so nothing can be swapped in
//    between the check and the read);
//  - a file larger than the bound is refused without being read, and so is one that grows past it
//    while it is read;
//  - JSON is parsed with a bound on nesting depth (parseInputJson).
// Every failure other than "no entry at the path" is `unreadable` or `tooLarge`; each caller then
// does what it already does with an unreadable file.
//
// InputFileWatch remembers what a path held at its last read (identity, size, change times), so
// a caller polling a file every second can skip reading and decoding an unchanged file. A file
// replaced, rewritten, truncated or touched is always read again; so is one modified less than a
// couple of seconds before it was read, because a rewrite in place of the same size within one
// tick of the file system's timestamp clock would leave every stamp as it was.
//
// Pure apart from the file system; any thread (an InputFileWatch belongs to one thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace platform {

enum class InputFileError {
  missing,     // no entry at the path (or a folder on the way is missing)
  unreadable,  // something is there but it is no readable regular file (a pipe, folder, link, device, I/O error)
  tooLarge,    // a regular file larger than the bound
};

// The bound for a file whose format sets none: far above anything the other program writes.
inline constexpr std::size_t kInputFileMaxBytes = 1u << 20;
// The deepest nesting any of the two programs' files has is four levels; this leaves room.
inline constexpr std::size_t kInputJsonMaxDepth = 32;

struct InputFileOptions {
  std::size_t maxBytes = kInputFileMaxBytes;
  // Whether a symbolic link at the path itself is followed. Links in the folders above are always
  // followed (the support folder may lie behind one).
  bool followLinks = false;
};

// The whole file, read as described above.
std::expected<std::string, InputFileError> readInputFile(const std::filesystem::path& path,
                                                         InputFileOptions options = {});

// The same for a reader to whom every failure means "no file": the text, or none.
std::optional<std::string> readInputText(const std::filesystem::path& path, InputFileOptions options = {});

// Everything the file at `path` holds, read with plain read()s (O_NONBLOCK); none when it cannot be
// opened or a read fails. No bound and no check of what stands there: for the /proc files of other
// processes, which may end between the open and the read (the read then fails with ESRCH, where a
// stream iterator would throw).
std::optional<std::string> readProcFile(const std::filesystem::path& path);

// Parses one JSON document as json::parse_strict does, refusing nesting deeper than `maxDepth`
// before building it.
std::expected<json::Value, std::string> parseInputJson(std::string_view text,
                                                       std::size_t maxDepth = kInputJsonMaxDepth);

// What a path held at one moment, as far as a change is concerned.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the entry at `path` (lstat, or stat when `followLinks`); none when nothing is there
// or it cannot be examined.
std::optional<FileStamp> stampOf(const std::filesystem::path& path, bool followLinks = false);

// Polls one path: `changed()` is true when what stands there differs from what stood there at the
// last `read()` (or nothing was read yet). A caller keeps its decoded result and decodes again only
// after a change. Reading takes the stamp of the descriptor actually read, so a file replaced
// during the read is read again next time.
class InputFileWatch {
 public:
  // A file modified within `settle` before it was read is read again at the next look.
  static constexpr std::chrono::nanoseconds kSettle{2'000'000'000};
  explicit InputFileWatch(std::filesystem::path path, InputFileOptions options = {},
                          std::chrono::nanoseconds settle = kSettle)
      : path_(std::move(path)), options_(options), settle_(settle) {}

  const std::filesystem::path& path() const { return path_; }
  // True unless the entry at the path is the one last read, unchanged (a missing entry that was
  // missing at the last read counts as unchanged too).
  bool changed() const;
  // Reads the file as readInputFile does and remembers what was read.
  std::expected<std::string, InputFileError> read();
  // Forgets the last read: the next changed() is true.
  void forget() { settled_ = false; }

 private:
  std::filesystem::path path_;
  InputFileOptions options_;
  std::chrono::nanoseconds settle_;
  // Whether a read happened and its stamp can be trusted to tell a later change.
  bool settled_ = false;
  std::optional<FileStamp> last_;  // none: nothing stood at the path at the last read
};

}  // namespace platform
