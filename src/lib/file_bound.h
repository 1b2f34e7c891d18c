// The refusal of a file's text that is over the size bound the helper reads it with
// (platform/exchange_files.h), in words the page shows as they are. Pure; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/exchange_files.h"

namespace file_bound {

// What a refused file holds, for its message: `subject` opens the sentence ("This block list is")
// and `unit` names what is counted ("sites and apps").
struct Content {
  std::string_view subject;
  std::string_view unit;
  std::size_t entries;
};

// "This block list is too large: 40000 sites and apps, at most about 34000. Remove some and try
// again." The figure that fits is the count scaled by the bound over the size (entries of the same
// average length); without entries to count, the sizes in KiB are given instead.
std::string too_large(const Content& content, std::size_t bytes, std::size_t max_bytes);

// Nothing when `text` fits in `file`'s bound, else the refusal above.
std::expected<void, std::string> check(const exchange::ExchangedFile& file, std::string_view text,
                                       const Content& content);

}  // namespace file_bound
