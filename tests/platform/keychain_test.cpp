// The keychain's file store: items kept 0600 in a 0700 folder, replaced whole, and never read or
// written through a link planted in their place.
#include "platform/keychain.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link would show its own mode, not its target's. The mask drops the file
// type bits, leaving values such as 0600. If the call fails, the test is marked failed and the
// zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Reads the bytes unchanged; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FileKeychain, StoresReplacesAndRemovesPrivately) {
  testsupport::TempDir dir;
  const auto folder = dir.path() / "Library" / "Keychains" / "in.kelvane.desktop";
  auto k = platform::makeFileKeychain(folder);
  EXPECT_FALSE(k->read("in.kelvane.desktop", "cloud-jwt").has_value());
  k->remove("in.kelvane.desktop", "cloud-jwt");  // nothing to remove: no error, nothing made

  // A store returns an error or nothing, so has_value() being false means success. This first
  // store also has to make the nested folders, which nothing above creates.
  ASSERT_FALSE(k->store("in.kelvane.desktop", "cloud-jwt", "first").has_value());
  ASSERT_FALSE(k->store("in.kelvane.desktop", "cloud-jwt", "second\nline").has_value());
  ASSERT_FALSE(k->store("in.kelvane.desktop", "other", "x").has_value());
  EXPECT_EQ(k->read("in.kelvane.desktop", "cloud-jwt"), "second\nline");
  EXPECT_EQ(mode_of(folder), 0700u);
  // Three stores went to two accounts, so two files prove that the second store replaced the first
  // item.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++files;
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    EXPECT_EQ(entry.path().filename().string().find('/'), std::string::npos);
  }
  EXPECT_EQ(files, 2u);  // no temporary left behind

  k->remove("in.kelvane.desktop", "cloud-jwt");
  EXPECT_FALSE(k->read("in.kelvane.desktop", "cloud-jwt").has_value());
  EXPECT_EQ(k->read("in.kelvane.desktop", "other"), "x");
  // A name that could climb out of the folder stays inside it.
  ASSERT_FALSE(k->store("../..", "../x", "y").has_value());
  // Joined to the folder as a plain path, "../x" would land beside it as "x"; the next check looks
  // in that very place.
  EXPECT_EQ(k->read("../..", "../x"), "y");
  EXPECT_FALSE(fs::exists(folder.parent_path() / "x"));
}

// The bound is 64 * 1024 = 65536 bytes, and it belongs to the store as well as the read: an item
// accepted at 65537 bytes could not be given back. The refusal has to come before the old item is
// touched.
TEST(FileKeychain, KeepsOnlyWhatItCanGiveBackWhole) {
  testsupport::TempDir dir;
  auto k = platform::makeFileKeychain(dir.path() / "keys");
  const std::string at_bound(64 * 1024, 'a');
  ASSERT_FALSE(k->store("s", "a", at_bound).has_value());
  EXPECT_EQ(k->read("s", "a"), at_bound);
  // One byte more is refused, and the item keeps what it held.
  auto refused = k->store("s", "a", at_bound + "b");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, platform::KeychainError::Kind::write);
  EXPECT_EQ(k->read("s", "a"), at_bound);
}

TEST(FileKeychain, RefusesLinks) {
  testsupport::TempDir dir;
  const auto folder = dir.path() / "keys";
  auto k = platform::makeFileKeychain(folder);
  ASSERT_FALSE(k->store("svc", "acct", "mine").has_value());
  std::string item;
  // The store picks the file name itself, so the test learns it by listing the folder. This works
  // because exactly one item has been stored by now.
  for (const auto& entry : fs::directory_iterator(folder)) item = entry.path().filename();

  // A link planted as the item is not followed when read, and a store replaces the link itself.
  std::ofstream(dir.path() / "elsewhere") << "someone else's";
  fs::remove(folder / item);
  fs::create_symlink(dir.path() / "elsewhere", folder / item);
  EXPECT_FALSE(k->read("svc", "acct").has_value());
  // The read has to come before this store, which puts a regular file where the link was. The
  // link's target must keep its text.
  ASSERT_FALSE(k->store("svc", "acct", "new").has_value());
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "someone else's");
  EXPECT_EQ(k->read("svc", "acct"), "new");

  // A folder that is a link is refused as a whole.
  const auto real = dir.path() / "real";
  // The target is a real, empty folder, so the link is the one thing that can cause the refusal.
  fs::create_directory(real);
  const auto linked = dir.path() / "linked";
  fs::create_directory_symlink(real, linked);
  auto via_link = platform::makeFileKeychain(linked);
  auto failure = via_link->store("svc", "acct", "secret");
  ASSERT_TRUE(failure.has_value());
  // Refusal shows up as an open error on the first store, not when the keychain is made, and
  // nothing may appear behind the link.
  EXPECT_EQ(failure->kind, platform::KeychainError::Kind::open);
  EXPECT_TRUE(fs::is_empty(real));
  EXPECT_FALSE(via_link->read("svc", "acct").has_value());
}

}  // namespace

namespace {

// The Secret Service store runs in a session of its own: this test program started again under
// dbus-run-session with an unlocked keyring, told by KELVANE_KEYRING_CHILD to run the inner test.
int run_in_keyring_session(const fs::path& home, const std::string& filter) {
  // Resolved here in the parent, since in the shell started below /proc/self/exe would name
  // another program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  // The runtime folder is meant to be private to its user, so it gets mode 0700.
  fs::permissions(runtime, fs::perms::owner_all);
  // With sh -c, the arguments after the script become $0 and $1: this program's path and the test
  // filter. Passing them this way needs no quoting of either. The exec makes the test's exit
  // status the shell's own.
  const std::string script =
      "echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
      "exec \"$0\" --gtest_filter=\"$1\"";
  std::vector<std::string> env_strings;
  // The old entries are left out rather than followed by new ones, since a lookup may stop at the
  // first match. The bus address is not set again here: dbus-run-session provides its own.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      continue;
    env_strings.emplace_back(v);
  }
  env_strings.push_back("HOME=" + home.string());
  env_strings.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  // Makes the inner test run and the outer one skip, so the child does not start a further child.
  env_strings.push_back("KELVANE_KEYRING_CHILD=1");
  std::vector<std::string> argv_strings = {"dbus-run-session", "--", "sh", "-c", script, self, filter};
  // The pointers lead into the strings themselves, so neither vector may grow or go away before
  // the spawn. Both lists must end with a null pointer.
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno. A failed start, like a child
  // ended by a signal, gives -1, which the caller's comparison with 0 reports as a failure.
  if (posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks an independent program for the item and returns what it prints. Failures come back as
// marker texts in angle brackets, so the caller's comparison shows the cause.
std::string secret_tool_lookup() {
  int out[2];
  if (pipe(out) != 0) return "<no pipe>";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {"secret-tool", "lookup", "service", "in.kelvane.test", "account", "cloud-jwt"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "secret-tool", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent has closed its copy of the write end by now; while that stayed open, the loop below
  // would never see the end of the output.
  std::string text;
  char buffer[256];
  ssize_t n;
  while (rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc != 0) return "<secret-tool missing>";
  // Waiting comes after reading: a child blocked on a full pipe would never exit.
  waitpid(pid, nullptr, 0);
  return text;
}

TEST(SecretServiceKeychain, InsideASession) {
  if (std::getenv("KELVANE_KEYRING_CHILD") == nullptr) GTEST_SKIP() << "runs inside SecretServiceKeychain.Serves";
  auto k = platform::makeSecretServiceKeychain();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->describe(), "secret service");
  EXPECT_FALSE(k->read("in.kelvane.test", "cloud-jwt").has_value());
  ASSERT_FALSE(k->store("in.kelvane.test", "cloud-jwt", "first").has_value());
  ASSERT_FALSE(k->store("in.kelvane.test", "cloud-jwt", "second").has_value());
  EXPECT_EQ(k->read("in.kelvane.test", "cloud-jwt"), "second");
  // Another tool finds the same item by the same two attributes.
  EXPECT_EQ(secret_tool_lookup(), "second");
  // The second removal finds nothing and must pass quietly.
  k->remove("in.kelvane.test", "cloud-jwt");
  k->remove("in.kelvane.test", "cloud-jwt");
  EXPECT_FALSE(k->read("in.kelvane.test", "cloud-jwt").has_value());
}

// The filter has to match the inner test's full name, because the result is judged by the child's
// exit status alone.
TEST(SecretServiceKeychain, Serves) {
  if (std::getenv("KELVANE_KEYRING_CHILD") != nullptr) GTEST_SKIP();
  testsupport::TempDir home;
  EXPECT_EQ(run_in_keyring_session(home.path(), "SecretServiceKeychain.InsideASession"), 0);
}

TEST(SecretServiceKeychain, NoSessionBusMeansNoSecretService) {
  // The address names a socket that does not exist, and DISPLAY is cleared so that no bus is found
  // by way of a desktop session.
  testsupport::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvane-test-bus");
  testsupport::ScopedEnv display("DISPLAY", std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::makeSecretServiceKeychain(), nullptr);
  // The time limit is generous for a slow machine, yet catches a connection attempt that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
