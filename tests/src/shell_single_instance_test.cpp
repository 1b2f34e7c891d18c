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

// Gathers what the listen callback delivers. The mutex guards the vector because the callback may
// run on another thread than the waiting test.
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
    // The predicate is checked before sleeping, so a handover that arrived earlier still counts.
    // After ten seconds without enough of them the answer is false, and the test fails instead of
    // hanging.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= n; });
  }
};

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheFirst) {
  testsupport::TempDir dir;
  const auto lock = dir.path() / "support" / "kelvane.lock";
  auto first = si::claim(lock, {{}, "/"});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->role, Role::primary);
  Inbox inbox;
  first->primary->listen([&inbox](si::Handover h) { inbox.add(std::move(h)); });

  auto second = si::claim(lock, {{"kelvane://open?x=1", "--flag"}, "/tmp/somewhere"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role, Role::handed_over);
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

  for (const std::string junk : {"not json\n", "{\"args\":[1],\"cwd\":\"/\"}\n", "{\"args\":[]}\n"}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = si::socket_name(lock);
    // addr{} zeroed sun_path, so copying to index 1 leaves a leading zero byte: a Linux abstract
    // name, with no file on disk. Such names have no terminator, so the length given to connect
    // must end exactly at the name's last byte, or another socket is meant.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    char reply[8] = {};
    // recv waits until the other side answers or closes; 0 or -1 means that no reply byte came.
    EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0) << "junk must not be acknowledged";
    ::close(fd);
  }
  auto second = si::claim(lock, {{"again"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role, Role::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.received.size(), 1u);
}

TEST(SingleInstance, AHolderThatNeverAnswersIsReportedNotJoined) {
  testsupport::TempDir dir;
  const auto lock = dir.path() / "kelvane.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  // flock belongs to the open file description, so this lock shuts out claim's own open of the
  // file even within one process. fd must stay open until claim returns, since closing it frees
  // the lock.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto claimed = si::claim(lock, {{}, "/"}, std::chrono::milliseconds(300));
  ::close(fd);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->role, Role::unanswered);
}

TEST(SingleInstance, AnUnusableLockFileIsAnError) {
  testsupport::TempDir dir;
  const auto blocked = dir.path() / "file";
  { std::ofstream(blocked) << "x"; }
  EXPECT_FALSE(si::claim(blocked / "kelvane.lock", {{}, "/"}));
}

TEST(SingleInstance, SocketNamesFollowTheLockPath) {
  EXPECT_EQ(si::socket_name("/a/b/kelvane.lock"), si::socket_name("/a/./b/kelvane.lock"));
  EXPECT_NE(si::socket_name("/a/b/kelvane.lock"), si::socket_name("/a/c/kelvane.lock"));
}

TEST(UrlSchemes, DesktopEntryQuotesTheExecutable) {
  const std::string entry = shell::url_scheme_desktop_entry("Kelvane", "/opt/My Apps/kel$v\"a`ne\\x%", {"kelvane"});
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/kelvane;\n"), std::string::npos);
  EXPECT_NE(entry.find(R"(Exec="/opt/My Apps/kel\\$v\\"a\\`ne\\\\x%%" %u)"), std::string::npos) << entry;
  // A line break in the path would end the Exec line early, so the whole entry is refused with an
  // empty string.
  EXPECT_EQ(shell::url_scheme_desktop_entry("Kelvane", "/bad\npath", {"kelvane"}), "");
}

}  // namespace
