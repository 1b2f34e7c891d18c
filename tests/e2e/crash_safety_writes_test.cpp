// The writes through which both programs replace the files they hand each other, killed with
// SIGKILL in the middle: whatever moment the writer dies at, a reader finds the previous file or
// the new one, whole, and the next writer still succeeds.
//
// A child process writes two large documents in turn and reports each finished write through a
// pipe; the parent lets a random number of writes finish and kills the child at once, which lands
// inside the next write. The random sequence is seeded and the seed is printed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "helper/files.h"
#include "platform/json.h"
#include "store/paths.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using WriteFn = std::function<std::expected<void, std::string>(const fs::path&, std::string_view)>;

struct Writer {
  const char* name;
  WriteFn write;
};

// A JSON document of about `bytes` bytes whose every string carries `tag`.
std::string document(char tag, std::size_t bytes) {
  json::Ordered doc = json::Ordered::object();
  doc["version"] = 1;
  json::Ordered list = json::Ordered::array();
  const std::string item(200, tag);
  for (std::size_t size = 0; size < bytes; size += item.size() + 3) list.push_back(item);
  doc["locks"] = std::move(list);
  return json::dump_compact(doc);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Forks a child that writes `a` and `b` to `target` in turn until it is killed, one byte on the
// pipe after each finished write. Returns after `finished` writes have been reported and the child
// has been killed and reaped. False when the child stopped reporting (its write failed).
bool killDuringWrite(const Writer& writer, const fs::path& target, const std::string& a, const std::string& b,
                     int finished) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(fds[0]);
    for (unsigned i = 0;; ++i) {
      if (!writer.write(target, i % 2 == 0 ? a : b)) ::_exit(1);
      const char done = 1;
      if (::write(fds[1], &done, 1) != 1) ::_exit(1);
    }
  }
  ::close(fds[1]);
  bool reported = true;
  for (int i = 0; i < finished && reported; ++i) {
    char done = 0;
    reported = ::read(fds[0], &done, 1) == 1;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  return reported;
}

TEST(CrashSafetyWrites, AWriterKilledMidWriteLeavesTheOldOrTheNewFileWhole) {
  const Writer writers[] = {
      {"helper atomic write (HelperHealth.json, BlockStats.json, ...)", helper::writeFileAtomically},
      {"helper write through <name>.tmp (HardLockState.json, AdoptedLocks.json)", helper::writeFileViaTmp},
      {"desktop atomic write (BlockConfig.json, HardLocks.json, Schedules.json, ...)", paths::write_atomic},
  };
  const std::string a = document('a', 3 << 20);
  const std::string b = document('b', 3 << 20);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("random seed " + std::to_string(seed));

  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "Shared.json";
    for (int round = 0; round < 12; ++round) {
      const int finished = std::uniform_int_distribution<int>(1, 3)(random);
      ASSERT_TRUE(killDuringWrite(writer, target, a, b, finished)) << "the writer failed before it was killed";
      const std::string found = slurp(target);
      ASSERT_TRUE(found == a || found == b) << "round " << round << ": a killed write left " << found.size()
                                            << " bytes that are neither document";
      EXPECT_TRUE(json::parse_strict(found).has_value());
    }
    // Whatever the kills left behind (a temporary file), a later write goes through.
    ASSERT_TRUE(writer.write(target, "{}").has_value());
    EXPECT_EQ(slurp(target), "{}");
  }
}

}  // namespace
