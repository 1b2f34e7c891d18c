// The one reader of files another program or the user can put in the way: whatever stands at the
// path, it answers at once, within its bound, and tells "nothing there" from "something wrong".
#include "platform/input_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/web_domain.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::InputFileError;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// Each hostile entry gives its error at once: a pipe with no writer (or one that never writes),
// a folder, links (to a device, to a good file), a device itself, a file over the bound.
TEST(InputFile, HostileEntriesAreRefusedWithoutWaiting) {
  testsupport::TempDir dir;
  const fs::path good = dir.path() / "good.json";
  write(good, "{}");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    InputFileError error;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, InputFileError::missing},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, InputFileError::unreadable},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, InputFileError::unreadable},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, InputFileError::unreadable},
      {"link to a good file", [&](const fs::path& p) { fs::create_symlink(good, p); }, InputFileError::unreadable},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir.path() / "none", p); }, InputFileError::unreadable},
      {"over the bound", [](const fs::path& p) { write(p, std::string(1025, ' ')); }, InputFileError::tooLarge},
      {"in a missing folder", [](const fs::path&) {}, InputFileError::missing},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "case-" + std::to_string(++n);
    fs::path p = dir.path() / (std::string(c.what) == "in a missing folder" ? "none/x.json" : name);
    c.make(p);
    auto read = platform::readInputFile(p, {.maxBytes = 1024});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
    EXPECT_FALSE(platform::readInputText(p, {.maxBytes = 1024}).has_value());
  }
  // A device reached directly (no link) is no regular file either.
  EXPECT_EQ(platform::readInputFile("/dev/zero", {.followLinks = true}).error(), InputFileError::unreadable);
  // A pipe that a writer holds open but never writes to does not hold the reader either.
  const fs::path held = dir.path() / "held";
  ASSERT_EQ(::mkfifo(held.c_str(), 0644), 0);
  const int writer = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(platform::readInputFile(held).error(), InputFileError::unreadable);
  ::close(writer);

  EXPECT_EQ(platform::readInputFile(good).value(), "{}");
  EXPECT_EQ(platform::readInputFile(dir.path() / "case-5", {.followLinks = true}).value(), "{}");
  write(good, std::string(1024, 'x'));
  EXPECT_EQ(platform::readInputFile(good, {.maxBytes = 1024}).value().size(), 1024u);
  EXPECT_EQ(platform::readInputFile(good, {.maxBytes = 1023}).error(), InputFileError::tooLarge);
}

TEST(InputFile, JsonNestingIsBounded) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(platform::parseInputJson(nested(platform::kInputJsonMaxDepth)).has_value());
  auto deep = platform::parseInputJson(nested(platform::kInputJsonMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().find("nested deeper"), std::string::npos);
  // A megabyte of "[" is refused quickly and without building a megabyte of arrays.
  EXPECT_FALSE(platform::parseInputJson(std::string(1u << 20, '[')).has_value());
  EXPECT_FALSE(platform::parseInputJson(R"({"a":{"b":)" + nested(40) + "}}").has_value());
  EXPECT_FALSE(json::parse_strict(nested(json::kMaxParseDepth + 1)).has_value());
  EXPECT_TRUE(json::parse_strict(nested(json::kMaxParseDepth)).has_value());
}

// A watch reads again after every kind of change, and only then.
TEST(InputFile, AWatchSeesEveryChange) {
  testsupport::TempDir dir;
  const fs::path p = dir.path() / "watched.json";
  // A file just written is not trusted to show its next change in its stamp (timestamps move in
  // coarse steps): it is read again until it has aged.
  platform::InputFileWatch fresh(p);
  write(p, "[1]");
  EXPECT_EQ(fresh.read().value(), "[1]");
  EXPECT_TRUE(fresh.changed());

  // With no settling time, each change is seen and an unchanged file is not read again.
  platform::InputFileWatch watch(p, {}, std::chrono::nanoseconds(0));
  fs::remove(p);
  EXPECT_TRUE(watch.changed());
  EXPECT_EQ(watch.read().error(), InputFileError::missing);
  EXPECT_FALSE(watch.changed()) << "still nothing there";
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"created", [&] { write(p, "[1]"); }},
      {"replaced by a rename", [&] { write(dir.path() / "new", "[3]"); fs::rename(dir.path() / "new", p); }},
      {"rewritten longer", [&] { write(p, "[33]"); }},
      {"truncated", [&] { write(p, ""); }},
      {"removed", [&] { fs::remove(p); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link", [&] { fs::remove(p); fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_TRUE(watch.changed());
    watch.read();
    EXPECT_FALSE(watch.changed());
  }
  watch.forget();
  EXPECT_TRUE(watch.changed());
}

TEST(WebDomain, OnlyARegistrableHostNameIsAccepted) {
  struct Case {
    const char* text;
    const char* accepted;  // nullptr: refused
  };
  const Case cases[] = {
      {"kelvane.app", "kelvane.app"},       {"Focus.Example", "focus.example"}, {"focus.co.uk", "focus.co.uk"},
      {"a.b.github.io", "a.b.github.io"},   {"test", nullptr},                  {"com", nullptr},
      {"co.uk", nullptr},                   {"github.io", nullptr},             {"", nullptr},
      {"focus.example.", nullptr},          {"focus..example", nullptr},        {"-focus.example", nullptr},
      {"focus example.com", nullptr},       {"focus.example/blocked", nullptr},
  };
  for (const auto& c : cases) {
    auto checked = platform::checkWebDomain(c.text);
    if (c.accepted) EXPECT_EQ(checked.value_or("<refused>"), c.accepted) << c.text;
    else EXPECT_FALSE(checked.has_value()) << c.text;
  }
}

}  // namespace
