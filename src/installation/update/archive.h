// Unpacking an update archive (a gzip-compressed tar holding one application bundle) into a folder
// of our own. Entries that would land outside that folder — ".." components, absolute paths,
// links pointing out or entries reached through a link — and entries of other kinds than files,
// folders and symbolic links make the whole archive refused; nothing is written outside the
// folder in any case. A link's target is resolved the way the file system will resolve it:
// component by component from the link's folder, following the links the archive made (also
// those made after it), each ".." taken from where the way has got to; a link whose way leaves
// the bundle at any step, is absolute, or loops is refused.
//
// Folders are made by the unpacking itself, one at a time below the folder it was given and only
// while that folder is still there: when the folder goes away during the unpacking (the program
// quits and removes its work), the unpacking fails rather than make the folder again.
//
// Call only on an archive whose signature was checked. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace update::archive {

// One entry the unpacking wrote, as it must still be found before the bundle is used.
struct WrittenEntry {
  enum class Kind { file, folder, link };
  std::string path;  // below the unpacking's folder
  Kind kind;
  std::uint64_t size = 0;  // files only
};

struct Unpacked {
  std::filesystem::path root;    // the unpacking's folder, canonical
  std::filesystem::path bundle;  // the one top-level "<Name>.app" folder in it
  std::vector<WrittenEntry> entries;
};

// Unpacks `archive` into `dest` (an empty folder that exists). At most `max_bytes` of unpacked
// file content are written. A stop requested through `stop` ends the unpacking with an error
// between two entries or two blocks of a file.
std::expected<Unpacked, std::string> extract_bundle(const std::filesystem::path& archive,
                                                    const std::filesystem::path& dest, std::uint64_t max_bytes,
                                                    std::stop_token stop = {});

// Whether every entry of the archive is still where the unpacking wrote it, of its kind and, for
// a file, its size: the check before the bundle is swapped in, for nothing may be missing.
std::expected<void, std::string> check_complete(const Unpacked& unpacked);

}  // namespace update::archive
