// The file store of keychain.h and the choice of the process-wide store; the Secret Service store
// lives in keychain_secret.cpp.
#include "platform/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace platform {

namespace {

namespace fs = std::filesystem;

// A secret larger than this is not ours: reading stops and the item counts as unreadable.
constexpr std::size_t kMaxSecretBytes = 64 * 1024;

// Callers pass errno as it stood right after the failing call, since any later system call may
// overwrite it.
std::string errnoText(int error) { return std::strerror(error); }

// One path component from a service or an account: bytes outside [A-Za-z0-9_-] as "%XX", so no
// name can climb out of the folder or meet another item's name.
std::string encodeComponent(std::string_view text) {
  // Escaping works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "%" is
  // itself escaped, which keeps the mapping one-to-one: "a.b" gives "a%2Eb", while a literal
  // "a%2Eb" gives "a%252Eb".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// encodeComponent never emits "@", so the separator is unambiguous: ("a@b", "c") gives "a%40b@c"
// and ("a", "b@c") gives "a@b%40c". Changing this format would orphan the items already stored.
std::string itemName(std::string_view service, std::string_view account) {
  return encodeComponent(service) + "@" + encodeComponent(account);
}

// Owns one descriptor and closes it on scope exit, which lets the many early returns below stay
// short. It can be neither copied nor moved, so openFolder hands it out through a unique_ptr.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Each operation takes mu_, reopens and rechecks the folder, then works relative to that
// descriptor. A folder swapped or renamed in between therefore cannot redirect the rest of the
// operation.
class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(fs::path folder) : folder_(std::move(folder)) {}

  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    // Reading does not create the folder; a missing one simply means there is no item.
    auto dir = openFolder(false);
    if (!dir) return std::nullopt;
    Fd fd(::openat(dir->get(), itemName(service, account).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    struct stat st{};
    // The checks run on the open descriptor, so they describe the very file that is read next.
    // Anything but a regular file owned by the effective user counts as no item.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    std::string secret;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      // A signal that interrupts the read before any data arrives is no failure, so the read is
      // repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      secret.append(buffer, static_cast<std::size_t>(n));
      // Checked after each chunk, so at most one buffer beyond the limit is held in memory.
      // Exactly 65536 bytes still passes, matching the limit in store().
      if (secret.size() > kMaxSecretBytes) return std::nullopt;
    }
    return secret;
  }

  // Writes the secret to a temporary file beside the item and renames it into place, so the old
  // secret stays readable until the new one is complete. Returns nothing on success.
  std::optional<KeychainError> store(std::string_view service, std::string_view account,
                                     std::string_view secret) override {
    // What read() could not give back whole is never kept.
    if (secret.size() > kMaxSecretBytes)
      return KeychainError{KeychainError::Kind::write,
                           "the secret is larger than " + std::to_string(kMaxSecretBytes) + " bytes"};
    std::lock_guard lock(mu_);
    std::string why;
    auto dir = openFolder(true, &why);
    if (!dir) return KeychainError{KeychainError::Kind::open, why};
    const std::string name = itemName(service, account);
    // The leading dot keeps temporaries apart from items, since encodeComponent turns "." into
    // "%2E". The name is the same for each store of an item, so mu_ has to be held from here to
    // the rename.
    const std::string temp = "." + name + ".tmp";
    // A stale temporary (or a link planted under its name) goes first; O_EXCL then refuses
    // anything that reappears.
    ::unlinkat(dir->get(), temp.c_str(), 0);
    Fd fd(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return KeychainError{KeychainError::Kind::open, "cannot create " + temp + ": " + errnoText(errno)};
    // The error is built first because the unlink that follows may change errno. The temporary is
    // removed so that no partial secret stays behind.
    auto failed = [&](const char* step) {
      KeychainError e{KeychainError::Kind::write, std::string(step) + ": " + errnoText(errno)};
      ::unlinkat(dir->get(), temp.c_str(), 0);
      return e;
    };
    // The mode given to openat is narrowed by the umask; this sets exactly 0600 whatever the umask
    // is.
    if (::fchmod(fd.get(), 0600) != 0) return failed("fchmod");
    std::size_t done = 0;
    // A write may accept only part of the data, so the loop continues from the first unwritten
    // byte. An empty secret skips the loop and leaves an empty file, which read() returns as an
    // empty string, not as nothing.
    while (done < secret.size()) {
      ssize_t n = ::write(fd.get(), secret.data() + done, secret.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("write");
      done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the item's
    // name on an incomplete file.
    if (::fsync(fd.get()) != 0) return failed("fsync");
    if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) return failed("rename");
    ::fsync(dir->get());
    return std::nullopt;
  }

  void remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    auto dir = openFolder(false);
    if (!dir) return;
    ::unlinkat(dir->get(), itemName(service, account).c_str(), 0);
  }

  std::string describe() const override { return "file store at " + folder_.string(); }

 private:
  // The folder, opened without following a link at its last component, owned by this user and
  // kept at 0700. With `create`, missing folders are made.
  std::unique_ptr<Fd> openFolder(bool create, std::string* why = nullptr) {
    // Stores the reason only when the caller asked for one; read() and remove() pass no `why` and
    // treat a failure as nothing to do.
    auto fail = [&](std::string text) -> std::unique_ptr<Fd> {
      if (why) *why = std::move(text);
      return nullptr;
    };
    if (create) {
      std::error_code ec;
      // Parent folders get the default permissions; only the last folder is made with 0700.
      fs::create_directories(folder_.parent_path(), ec);
      if (ec) return fail("cannot create " + folder_.parent_path().string() + ": " + ec.message());
      // An existing entry is accepted here whatever it is, because the open below refuses anything
      // but a real directory and the owner is checked after that.
      if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot create " + folder_.string() + ": " + errnoText(errno));
    }
    auto fd = std::make_unique<Fd>(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd->ok()) return fail("cannot open " + folder_.string() + ": " + errnoText(errno));
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return fail("cannot inspect " + folder_.string() + ": " + errnoText(errno));
    if (st.st_uid != ::geteuid()) return fail(folder_.string() + " belongs to another user");
    // Only group and other bits trigger the change: 0755 & 077 is 055, so the mode becomes 0700,
    // while 0700 & 077 is 0 and nothing is done.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd->get(), 0700) != 0)
      return fail("cannot restrict " + folder_.string() + ": " + errnoText(errno));
    return fd;
  }

  std::mutex mu_;
  fs::path folder_;
};

// Where no HOME is known there is nowhere to keep a secret.
class NoKeychain final : public Keychain {
 public:
  std::optional<std::string> read(std::string_view, std::string_view) override { return std::nullopt; }
  std::optional<KeychainError> store(std::string_view, std::string_view, std::string_view) override {
    return KeychainError{KeychainError::Kind::open, "HOME is not set"};
  }
  void remove(std::string_view, std::string_view) override {}
  std::string describe() const override { return "no store (HOME is not set)"; }
};

}  // namespace

// Touches no disk: the folder is first created by a store() call.
std::unique_ptr<Keychain> makeFileKeychain(const std::filesystem::path& folder) {
  return std::make_unique<FileKeychain>(folder);
}

std::optional<std::filesystem::path> defaultKeychainFolder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since it would otherwise give a path relative to the working
  // directory.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / "Library" / "Keychains" / "in.kelvane.desktop";
}

Keychain& keychain() {
  // Initialisation of a function-local static runs once even when several threads arrive together;
  // the others wait for it, including the time the keyring probe takes. A keyring that appears
  // later is not picked up until the program restarts.
  static const std::unique_ptr<Keychain> chosen = []() -> std::unique_ptr<Keychain> {
    if (auto secret = makeSecretServiceKeychain()) return secret;
    if (auto folder = defaultKeychainFolder()) return makeFileKeychain(*folder);
    return std::make_unique<NoKeychain>();
  }();
  return *chosen;
}

}  // namespace platform
