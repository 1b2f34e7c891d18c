// One program per user: the first start holds the lock, later starts hand over and end.
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <fcntl.h>

#include <condition_variable>
#include <fstream>
#include <cstring>
#include <mutex>

#include "shell/builder.h"
#include "test_support.h"

namespace {

namespace si = shell::single_instance;
using Role = si::Claim::Role;
namespace fs = std::filesystem;

// Builds the address for raw socket calls. The struct starts zeroed and at most sizeof sun_path -
// 1 bytes are copied, so the path stays null-terminated. A longer path is cut and would name a
// different file, so use this only with paths that fit.
sockaddr_un address_of(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// Collects handovers from a listener callback. The mutex lets that callback run on another thread
// while the test waits for a count. Each listener captures its inbox by reference, so the inbox
// has to be alive whenever the callback runs.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<si::Handover> received;
  void add(si::Handover h) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(h));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping and after each wake-up, so a handover that arrived
    // early counts and a spurious wake-up does not. After 10 seconds without enough entries the
    // result is false, which fails the test instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= n; });
  }
};

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheFirst) {
  testsupport::TempDir dir;
  // The test does not create the "support" folder, so claim has to cope with a lock path whose
  // parent is missing.
  const auto lock = dir.path() / "support" / "kelvane.lock";
  auto first = si::claim(lock, {{}, "/"});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->role, Role::primary);
  Inbox inbox;
  // Installed before the second start, so that its handover has a callback to go to.
  first->primary->listen([&inbox](si::Handover h) { inbox.add(std::move(h)); });

  auto second = si::claim(lock, {{"kelvane://open?x=1", "--flag"}, "/tmp/somewhere"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role, Role::handed_over);
  // A start that handed over gets no primary object, so callers must look at the role before using
  // the pointer.
  EXPECT_EQ(second->primary, nullptr);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.received[0].args, (std::vector<std::string>{"kelvane://open?x=1", "--flag"}));
  EXPECT_EQ(inbox.received[0].cwd, "/tmp/somewhere");

  // Once the first ends, the next start becomes the first.
  first->primary.reset();
  auto third = si::claim(lock, {{}, "/"});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->role, Role::primary);
}

TEST(SingleInstance, GarbageOnTheSocketIsIgnoredAndTheListenerGoesOn) {
  testsupport::TempDir dir;
  const auto lock = dir.path() / "kelvane.lock";
  auto first = si::claim(lock, {{}, "/"});
  ASSERT_TRUE(first && first->primary);
  Inbox inbox;
  first->primary->listen([&inbox](si::Handover h) { inbox.add(std::move(h)); });

  // The three messages fail at different depths: text that is not JSON, an args list holding a
  // number instead of a string, and an object without cwd.
  for (const std::string junk : {"not json\n", "{\"args\":[1],\"cwd\":\"/\"}\n", "{\"args\":[]}\n"}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(si::socket_path(lock));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // MSG_NOSIGNAL turns a write to an already closed connection into an error return. Without it,
    // SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    char reply[8] = {};
    // Blocks until the listener reacts. 0 means it closed the connection and -1 means an error;
    // both pass, while a single reply byte fails.
    EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0) << "junk must not be acknowledged";
    ::close(fd);
  }
  auto second = si::claim(lock, {{"again"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role, Role::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  // Exactly one entry proves both halves: none of the three junk messages reached the callback,
  // and the listener still served the proper start that followed.
  EXPECT_EQ(inbox.received.size(), 1u);
}

TEST(SingleInstance, AHolderThatNeverAnswersIsReportedNotJoined) {
  testsupport::TempDir dir;
  const auto lock = dir.path() / "kelvane.lock";
  // Takes the lock by hand with no listener behind it. A flock lock belongs to the open file
  // description, so a second open of the same file conflicts with it even within one process.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // The short limit of 300 ms keeps the test quick, since no answer will ever come.
  auto claimed = si::claim(lock, {{}, "/"}, std::chrono::milliseconds(300));
  ::close(fd);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->role, Role::unanswered);
}

TEST(SingleInstance, AnUnusableLockFileIsAnError) {
  testsupport::TempDir dir;
  const auto blocked = dir.path() / "file";
  { std::ofstream(blocked) << "x"; }
  // The parent of this lock path is a regular file, so opening it fails for root too, which a test
  // based on permissions would not achieve.
  EXPECT_FALSE(si::claim(blocked / "kelvane.lock", {{}, "/"}));
}

// Another program that took the socket's name first (a squatter, or a socket file a crashed run
// left behind) cannot keep later starts away from the program: the name is a file in a folder
// only this user can write, and the first instance replaces whatever is there.
TEST(SingleInstance, TheSocketIsAFileInAPrivateFolderThatNoOneElseCanHold) {
  testsupport::TempDir dir;
  const auto lock = dir.path() / "kelvane.lock";
  const auto socket = si::socket_path(lock);
  EXPECT_EQ(socket, dir.path() / "instance" / "kelvane.sock");
  fs::create_directories(socket.parent_path());
  // Opens the folder to everyone on purpose, so that the owner_all check further down proves claim
  // narrowed it.
  fs::permissions(socket.parent_path(), fs::perms::all);
  const int squatter = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address_of(socket);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With listen called, the kernel completes connections to this socket although nothing accepts
  // them. A start that reached it would connect and then get no reply.
  ASSERT_EQ(::listen(squatter, 4), 0);

  auto first = si::claim(lock, {{}, "/"});
  ASSERT_TRUE(first && first->primary);
  EXPECT_EQ(first->primary->listen_error(), "");
  EXPECT_EQ(fs::status(socket.parent_path()).permissions(), fs::perms::owner_all) << "the folder is tightened";
  // symlink_status does not follow links, so a link pointing to a socket elsewhere would fail
  // here.
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
  Inbox inbox;
  first->primary->listen([&inbox](si::Handover h) { inbox.add(std::move(h)); });
  auto second = si::claim(lock, {{"kelvane://x"}, "/"});
  ASSERT_TRUE(second);
  // The squatter's descriptor is still open at this point, so a handover shows that the path now
  // leads to the first instance's socket.
  EXPECT_EQ(second->role, Role::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  ::close(squatter);
}

TEST(SingleInstance, AFolderThatIsNotThisUsersOwnIsNotUsedAndSaysWhy) {
  testsupport::TempDir dir;
  const auto lock = dir.path() / "kelvane.lock";
  fs::create_directories(dir.path() / "elsewhere");
  // Puts a link where the socket folder belongs. The claim still succeeds as primary, and the
  // problem is reported through listen_error() instead.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "instance");
  auto first = si::claim(lock, {{}, "/"});
  ASSERT_TRUE(first && first->primary);
  EXPECT_NE(first->primary->listen_error().find("instance"), std::string::npos) << first->primary->listen_error();
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere")) << "nothing was made through the link";
  if (::geteuid() == 0) {
    // As root (CI) a folder of another user can be made too.
    fs::remove(dir.path() / "instance");
    fs::create_directory(dir.path() / "instance");
    ASSERT_EQ(::chown((dir.path() / "instance").c_str(), 65534, 65534), 0);
    // Drops the lock before claiming again. While the earlier primary lives, the next claim would
    // find the lock held and could not become primary itself.
    first->primary.reset();
    auto again = si::claim(lock, {{}, "/"});
    ASSERT_TRUE(again && again->primary);
    EXPECT_NE(again->primary->listen_error().find("does not belong to this user"), std::string::npos)
        << again->primary->listen_error();
  }
}

TEST(SingleInstance, ALongSupportPathStillHandsOver) {
  testsupport::TempDir dir;
  const auto deep = dir.path() / std::string(60, 'a') / std::string(60, 'b');
  const auto lock = deep / "kelvane.lock";
  // Guards the premise of the test. The two folder names alone take 120 characters, more than the
  // 108 bytes of sun_path on Linux, so the plain path cannot go into a socket address.
  ASSERT_GT(si::socket_path(lock).string().size(), sizeof(sockaddr_un::sun_path));
  auto first = si::claim(lock, {{}, "/"});
  ASSERT_TRUE(first && first->primary);
  EXPECT_EQ(first->primary->listen_error(), "");
  Inbox inbox;
  first->primary->listen([&inbox](si::Handover h) { inbox.add(std::move(h)); });
  auto second = si::claim(lock, {{"deep"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role, Role::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.received[0].args, std::vector<std::string>{"deep"});
}

TEST(UrlSchemes, DesktopEntryQuotesTheExecutable) {
  const std::string entry = shell::url_scheme_desktop_entry("Kelvane", "/opt/My Apps/kel$v\"a`ne\\x%", {"kelvane"});
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/kelvane;\n"), std::string::npos);
  EXPECT_NE(entry.find(R"(Exec="/opt/My Apps/kel\\$v\\"a\\`ne\\\\x%%" %u)"), std::string::npos) << entry;
  // A line break would end the Exec line early, so such a path gives an empty entry.
  EXPECT_EQ(shell::url_scheme_desktop_entry("Kelvane", "/bad\npath", {"kelvane"}), "");
}

}  // namespace
