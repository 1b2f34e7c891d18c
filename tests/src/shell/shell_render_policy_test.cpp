// Which machines get GL compositing for the page: those with a GPU render node. Which allocator
// settings and media decoder ranks the web engine's processes start with.
#include "shell/render_policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// One row per machine. The entries field has three states: {nullptr} makes no folder, {} makes an
// empty one, and names become files inside it.
struct Case {
  const char* name;
  std::vector<const char*> entries;  // nullptr: the folder does not exist
  bool gpu;
};

TEST(RenderPolicy, OnlyARenderNodeCountsAsAGpu) {
  const std::vector<Case> cases = {
      {"no /dev/dri at all", {nullptr}, false},
      {"an empty /dev/dri", {}, false},
      {"a display card without a render node", {"card0", "by-path"}, false},
      {"a render node", {"card0", "renderD128"}, true},
      {"a second GPU's render node only", {"renderD129"}, true},
  };
  for (const Case& c : cases) {
    testsupport::TempDir tmp;
    const auto dri = tmp.path() / "dri";
    // The empty() test comes first because front() on an empty vector is undefined. An empty list
    // therefore still creates the folder.
    if (c.entries.empty() || c.entries.front() != nullptr) {
      std::filesystem::create_directories(dri);
      // The temporary stream creates the file and closes it at the end of the statement. These are
      // regular files, so the check under test has to accept a render node by name, not by device
      // type.
      for (const char* e : c.entries) std::ofstream(dri / e) << "";
    }
    EXPECT_EQ(shell::gpu_render_node_present(dri), c.gpu) << c.name;
  }
}

TEST(RenderPolicy, WebProcessesReturnFreedBuffersUnlessTheUserTunedTheAllocator) {
  const std::string ours = "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072";
  EXPECT_EQ(shell::child_malloc_tunables(nullptr), ours);
  EXPECT_EQ(shell::child_malloc_tunables(""), ours);
  // A value already set yields nullopt, not a merged string, unlike the decoder ranks below.
  EXPECT_EQ(shell::child_malloc_tunables("glibc.malloc.arena_max=2"), std::nullopt);
}

TEST(RenderPolicy, TheMp3DecoderRanksFirstAndTheUsersOwnRanksComeAfterOurs) {
  EXPECT_EQ(shell::child_decoder_ranks(nullptr), "mpg123audiodec:SECONDARY");
  EXPECT_EQ(shell::child_decoder_ranks(""), "mpg123audiodec:SECONDARY");
  // The user's list is appended unchanged, so a decoder named in both parts appears twice.
  EXPECT_EQ(shell::child_decoder_ranks("vah264dec:MAX,mpg123audiodec:NONE"),
            "mpg123audiodec:SECONDARY,vah264dec:MAX,mpg123audiodec:NONE");
}

}  // namespace
