// Unpacking an update archive (a gzip-compressed tar holding one application bundle) into a folder
// of our own. Entries that would land outside that folder — ".." components, absolute paths,
// links pointing out or entries reached through a link — and entries of other kinds than files,
// folders and symbolic links make the whole archive refused; nothing is written outside the
// folder in any case. A link's target is resolved the way the file system will resolve it:
// component by component from the link's folder, following the links the archive made (also
// those made after it), each ".." taken from where the way has got to; a link whose way leaves
// the bundle at any step, is absolute, or loops is refused.
//
// Call only on an archive whose signature was checked. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace update::archive {

// Unpacks `archive` into `dest` (an empty folder that exists) and answers the one top-level
// "<Name>.app" folder it held. At most `max_bytes` of unpacked file content are written.
std::expected<std::filesystem::path, std::string> extract_bundle(const std::filesystem::path& archive,
                                                                 const std::filesystem::path& dest,
                                                                 std::uint64_t max_bytes);

}  // namespace update::archive
