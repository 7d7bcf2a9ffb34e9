#pragma once

#include <cstddef>
#include <string_view>

namespace util {

// Where a text stops being strict UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
struct Utf8Check {
  // Offset of the first byte of the first invalid sequence; the text's size
  // when all of it is valid.
  std::size_t valid_up_to;
  // Length of that invalid sequence (the longest start of a valid sequence,
  // at least 1); 0 when the text ends inside a sequence that could still be
  // completed, or when the text is valid.
  std::size_t error_len;
};

Utf8Check check_utf8(std::string_view text);

inline std::size_t utf8_valid_up_to(std::string_view text) { return check_utf8(text).valid_up_to; }

inline bool is_valid_utf8(std::string_view text) { return utf8_valid_up_to(text) == text.size(); }

// `text` without the characters with the Unicode White_Space property at its
// start and end. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace util
