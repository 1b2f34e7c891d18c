// A real-window test's own world: a home folder for the program and a folder for its output, both
// removed after the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "program.h"
#include "test_support.h"

namespace e2e {

class FreshHome : public testing::Test {
 protected:
  // The program's options with this test's home, made on first use.
  Program::Options options() {
    std::filesystem::create_directories(home());
    return Program::Options{home(), true, out.path(), "kelvane"};
  }
  std::filesystem::path home() const { return tmp.path() / "home"; }
  std::filesystem::path support() const { return home() / "Library/Application Support/in.kelvane.desktop"; }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
};

}  // namespace e2e
