// The keychain's file store: items kept 0600 in a 0700 folder, replaced whole, and never read or
// written through a link planted in their place.
#include "platform/keychain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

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

  ASSERT_FALSE(k->store("in.kelvane.desktop", "cloud-jwt", "first").has_value());
  ASSERT_FALSE(k->store("in.kelvane.desktop", "cloud-jwt", "second\nline").has_value());
  ASSERT_FALSE(k->store("in.kelvane.desktop", "other", "x").has_value());
  EXPECT_EQ(k->read("in.kelvane.desktop", "cloud-jwt"), "second\nline");
  EXPECT_EQ(mode_of(folder), 0700u);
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
  EXPECT_EQ(k->read("../..", "../x"), "y");
  EXPECT_FALSE(fs::exists(folder.parent_path() / "x"));
}

TEST(FileKeychain, RefusesLinks) {
  testsupport::TempDir dir;
  const auto folder = dir.path() / "keys";
  auto k = platform::makeFileKeychain(folder);
  ASSERT_FALSE(k->store("svc", "acct", "mine").has_value());
  std::string item;
  for (const auto& entry : fs::directory_iterator(folder)) item = entry.path().filename();

  // A link planted as the item is not followed when read, and a store replaces the link itself.
  std::ofstream(dir.path() / "elsewhere") << "someone else's";
  fs::remove(folder / item);
  fs::create_symlink(dir.path() / "elsewhere", folder / item);
  EXPECT_FALSE(k->read("svc", "acct").has_value());
  ASSERT_FALSE(k->store("svc", "acct", "new").has_value());
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "someone else's");
  EXPECT_EQ(k->read("svc", "acct"), "new");

  // A folder that is a link is refused as a whole.
  const auto real = dir.path() / "real";
  fs::create_directory(real);
  const auto linked = dir.path() / "linked";
  fs::create_directory_symlink(real, linked);
  auto via_link = platform::makeFileKeychain(linked);
  auto failure = via_link->store("svc", "acct", "secret");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, platform::KeychainError::Kind::open);
  EXPECT_TRUE(fs::is_empty(real));
  EXPECT_FALSE(via_link->read("svc", "acct").has_value());
}

}  // namespace
