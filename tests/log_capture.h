// The program's log written to a temporary folder for one test, and a count of the lines a test
// expects in it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "store/log.h"
#include "test_support.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() { EXPECT_TRUE(klog::init({.dir = dir_.path(), .console = false}).has_value()); }
  ~LogCapture() { klog::shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // How often `needle` stands in the log so far.
  std::size_t count(std::string_view needle) {
    klog::flush();
    std::ifstream in(dir_.path() / klog::kSecondFileName, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
};

}  // namespace testsupport
