// What a user who wants out of a lock can put at the path of a file one program reads from the
// other: a named pipe, a folder, a link to /dev/zero, a file over every bound (made of "[", the
// costliest byte for a JSON reader), nesting far deeper than any file has, garbage bytes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

enum class Hostile { pipe, folder, linkToZero, overBound, deepNesting, garbage };

inline constexpr Hostile kHostileKinds[] = {Hostile::pipe,      Hostile::folder,      Hostile::linkToZero,
                                            Hostile::overBound, Hostile::deepNesting, Hostile::garbage};

inline std::string hostileName(Hostile h) {
  switch (h) {
    case Hostile::pipe: return "Pipe";
    case Hostile::folder: return "Folder";
    case Hostile::linkToZero: return "LinkToDevZero";
    case Hostile::overBound: return "OverTheBound";
    case Hostile::deepNesting: return "DeepNesting";
    case Hostile::garbage: return "Garbage";
  }
  return "?";
}

// Replaces whatever is at `path` with the hostile entry.
inline void plantHostile(const std::filesystem::path& path, Hostile h) {
  std::filesystem::remove_all(path);
  switch (h) {
    case Hostile::pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
    case Hostile::folder: std::filesystem::create_directory(path); break;
    case Hostile::linkToZero: std::filesystem::create_symlink("/dev/zero", path); break;
    case Hostile::overBound: std::ofstream(path) << std::string((8u << 20) + 1, '['); break;
    case Hostile::deepNesting:
      std::ofstream(path) << R"({"version":1,"locks":)" << std::string(5000, '[') << std::string(5000, ']') << "}";
      break;
    case Hostile::garbage: std::ofstream(path) << std::string("\x00\xff{\"version\"", 13); break;
  }
}

}  // namespace testsupport
