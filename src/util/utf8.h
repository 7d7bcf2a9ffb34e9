#pragma once

#include <cstddef>
#include <string_view>

namespace util {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Returns the offset of the first byte of the first invalid sequence, or
// the text's size when all of it is valid.
std::size_t utf8_valid_up_to(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return utf8_valid_up_to(text) == text.size(); }

}  // namespace util
