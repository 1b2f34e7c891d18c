// Golden contract files: the exact bytes one program writes for the other, kept in this folder and
// produced by the writer's own code in a test. A test calls `expect_golden(name, bytes)` with what
// the code wrote; with KELVANE_UPDATE_GOLDEN=1 in the environment the file is rewritten instead
// (review the diff before committing it).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace contracts {

inline std::filesystem::path golden_path(std::string_view name) {
  return std::filesystem::path(KELVANE_SOURCE_DIR) / "tests" / "contracts" / name;
}

inline bool updating_goldens() {
  const char* v = std::getenv("KELVANE_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

// The bytes of a golden file; a missing file reads as empty and fails the comparison that uses it.
inline std::string read_golden(std::string_view name) {
  std::ifstream in(golden_path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void expect_golden(std::string_view name, const std::string& produced) {
  const auto path = golden_path(name);
  if (updating_goldens()) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << produced;
    ASSERT_TRUE(out.good()) << "cannot rewrite " << path;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path))
      << path << " is missing; run the test with KELVANE_UPDATE_GOLDEN=1 to create it";
  EXPECT_EQ(read_golden(name), produced)
      << "the code no longer writes " << name << " byte for byte as the contract says; if the change is "
      << "intended, rerun with KELVANE_UPDATE_GOLDEN=1 and check the helper still reads it";
}

}  // namespace contracts
