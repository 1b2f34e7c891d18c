#include "installation/update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <memory>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace update::archive {

namespace fs = std::filesystem;

namespace {

using Reader = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using Writer = std::unique_ptr<struct archive, int (*)(struct archive*)>;

std::string error_of(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// The entry's components, or an error when the name is not a plain relative path.
std::expected<std::vector<std::string>, std::string> components(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("an entry without a name"));
  if (name.front() == '/') return std::unexpected(fmt::format("an absolute path: {}", name));
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..") return std::unexpected(fmt::format("a path leaving the folder: {}", name));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::unexpected(std::string("an entry without a name"));
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Where a link at `parts` pointing at `target` leads, resolved as the file system will: component
// by component from the link's folder, through the links the archive has made (`links`: path
// below the folder → target). Answers false when the way leaves the top-level folder at any
// point (an absolute target, ".." above it, a link that leads out) or goes round in circles.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target,
                       const std::map<std::string, std::string>& links) {
  // The length of any chain of links the system follows before it gives up.
  constexpr int kMaxHops = 40;
  int hops = 0;
  std::vector<std::string> at(parts.begin(), parts.end() - 1);
  // The components still to walk, last one first.
  std::vector<std::string> todo;
  auto push_target = [&](std::string_view t) {
    std::vector<std::string> comps;
    while (!t.empty()) {
      const auto slash = t.find('/');
      comps.emplace_back(t.substr(0, slash));
      if (slash == std::string_view::npos) break;
      t.remove_prefix(slash + 1);
    }
    todo.insert(todo.end(), comps.rbegin(), comps.rend());
  };
  if (target.empty() || target.front() == '/') return false;
  push_target(target);
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The top-level folder is as high as the way may go.
      if (at.size() <= 1) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    const auto link = links.find(joined(at));
    if (link == links.end()) continue;
    if (++hops > kMaxHops || link->second.empty() || link->second.front() == '/') return false;
    at.pop_back();
    push_target(link->second);
  }
  return !at.empty();
}

// An open descriptor, closed with its owner.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes the folders on the way to an entry at `parts`, below the folder open as `root`, those not
// made before (`made`). Relative to the open folder: once that folder is removed, nothing can be
// made in it any more, and the unpacking fails instead of bringing the folder back.
std::expected<void, std::string> make_parents(int root, const std::vector<std::string>& parts,
                                              std::set<std::string>& made) {
  std::string path;
  for (std::size_t n = 0; n + 1 < parts.size(); ++n) {
    path += (path.empty() ? "" : "/") + parts[n];
    if (made.contains(path)) continue;
    if (::mkdirat(root, path.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("cannot unpack {}: {}", path, std::strerror(errno)));
    }
    struct stat st {};
    if (::fstatat(root, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(fmt::format("cannot unpack {}: not a folder", path));
    }
    made.insert(path);
  }
  return {};
}

}  // namespace

std::expected<Unpacked, std::string> extract_bundle(const fs::path& archive_path, const fs::path& dest_arg,
                                                    std::uint64_t max_bytes, std::stop_token stop) {
  Reader in(archive_read_new(), &archive_read_free);
  Writer out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return std::unexpected(std::string("cannot start unpacking"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // libarchive's own guards as a second line behind the checks below. Entries are written under
  // the folder's canonical path (so no link of ours lies on the way); absolute names from the
  // archive never get that far.
  // Missing folders are never made by the library: from the root down it would make again a
  // folder removed under the unpacking (make_parents makes them).
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_NO_AUTODIR);
  std::error_code ec;
  const fs::path root = fs::canonical(dest_arg, ec);
  if (ec) return std::unexpected(fmt::format("cannot unpack: {}", ec.message()));
  Fd root_fd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (root_fd.fd < 0) return std::unexpected(fmt::format("cannot unpack: {}", std::strerror(errno)));
  const auto stopped = [] { return std::unexpected(std::string("the unpacking was stopped")); };
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return std::unexpected(fmt::format("cannot open the archive: {}", error_of(in.get())));
  }

  std::string top;
  std::map<std::string, std::string> links;  // symbolic links written so far: path → target
  std::set<std::string> made;                 // folders known to be there
  Unpacked result{root, {}, {}};
  std::uint64_t written = 0;
  for (;;) {
    if (stop.stop_requested()) return stopped();
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(fmt::format("the archive is damaged: {}", error_of(in.get())));
    // A copy: the entry's own text is freed when its name is replaced below, and the error paths
    // after that still name it.
    const char* raw_name = archive_entry_pathname(entry);
    const std::string raw = raw_name != nullptr ? raw_name : "";
    auto parts = components(raw);
    if (!parts) return std::unexpected("the archive holds " + parts.error());
    if (top.empty()) top = (*parts)[0];
    if ((*parts)[0] != top || !top.ends_with(".app") || top.size() <= 4) {
      return std::unexpected(std::string("the archive does not hold exactly one application bundle"));
    }
    // Nothing may be written through a link the archive made.
    for (std::size_t n = 1; n < parts->size(); ++n) {
      if (links.contains(joined({parts->begin(), parts->begin() + static_cast<std::ptrdiff_t>(n)}))) {
        return std::unexpected(fmt::format("the archive writes through a link: {}", raw));
      }
    }
    if (archive_entry_hardlink(entry) != nullptr) {
      return std::unexpected(fmt::format("the archive holds a hard link: {}", raw));
    }
    const auto type = archive_entry_filetype(entry);
    if (parts->size() == 1 && type != AE_IFDIR) {
      return std::unexpected(std::string("the archive does not hold exactly one application bundle"));
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr) return std::unexpected(fmt::format("the archive holds a link leaving the bundle: {}", raw));
      links.emplace(joined(*parts), target);
      if (!link_stays_inside(*parts, target, links)) {
        return std::unexpected(fmt::format("the archive holds a link leaving the bundle: {}", raw));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(fmt::format("the archive holds a special file: {}", raw));
    }
    std::uint64_t file_size = 0;
    if (type == AE_IFREG) {
      const auto size = archive_entry_size(entry);
      if (size < 0 || static_cast<std::uint64_t>(size) > max_bytes - written) {
        return std::unexpected(std::string("the archive unpacks to more than the size limit"));
      }
      file_size = static_cast<std::uint64_t>(size);
      written += file_size;
    }
    if (auto parents = make_parents(root_fd.fd, *parts, made); !parents) return std::unexpected(parents.error());
    // No owner or special bits from the archive.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (root / joined(*parts)).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(fmt::format("cannot unpack {}: {}", raw, error_of(out.get())));
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        if (stop.stop_requested()) return stopped();
        const int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) return std::unexpected(fmt::format("the archive is damaged: {}", error_of(in.get())));
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return std::unexpected(fmt::format("cannot unpack {}: {}", raw, error_of(out.get())));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(fmt::format("cannot unpack {}: {}", raw, error_of(out.get())));
    }
    const auto kind = type == AE_IFREG   ? WrittenEntry::Kind::file
                      : type == AE_IFDIR ? WrittenEntry::Kind::folder
                                         : WrittenEntry::Kind::link;
    if (kind == WrittenEntry::Kind::folder) made.insert(joined(*parts));
    result.entries.push_back(WrittenEntry{joined(*parts), kind, file_size});
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected(fmt::format("cannot finish unpacking: {}", error_of(out.get())));
  }
  if (top.empty()) return std::unexpected(std::string("the archive is empty"));
  // A later link can change where an earlier one leads (the earlier one's way may pass through
  // it), so every link is walked again over the finished set. Nothing was written through a link
  // meanwhile; an archive refused here is never used.
  for (const auto& [path, to] : links) {
    auto parts = components(path);
    if (!parts || !link_stays_inside(*parts, to, links)) {
      return std::unexpected(fmt::format("the archive holds a link leaving the bundle: {}", path));
    }
  }
  result.bundle = root / top;
  return result;
}

std::expected<void, std::string> check_complete(const Unpacked& unpacked) {
  for (const WrittenEntry& e : unpacked.entries) {
    struct stat st {};
    const fs::path at = unpacked.root / e.path;
    const bool there =
        ::lstat(at.c_str(), &st) == 0 &&
        (e.kind == WrittenEntry::Kind::file     ? S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == e.size
         : e.kind == WrittenEntry::Kind::folder ? S_ISDIR(st.st_mode)
                                                : S_ISLNK(st.st_mode));
    if (!there) return std::unexpected(fmt::format("the unpacked update is incomplete: {} is missing", e.path));
  }
  return {};
}

}  // namespace update::archive
