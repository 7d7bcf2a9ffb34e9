/*
 * Tests the UTF-8 helpers against a table of inputs. check_utf8 reports a byte offset and an error
 * length, and is_valid_utf8 must agree with it. trim_white_space is checked against both ASCII and
 * multi-byte white space.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, CheckFindsTheFirstInvalidSequenceAndItsLength) {
  struct Case {
    std::string text;
    std::size_t valid_up_to;
    std::size_t error_len;
  };
  // valid_up_to is a byte offset into text, so a fully valid text expects its whole byte length.
  // error_len counts the bytes of the bad sequence, and is 0 when the text merely ends inside a
  // sequence.
  const Case cases[] = {
      {"", 0, 0},
      {"plain", 5, 0},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", 15, 0},
      {"a\xFF", 1, 1},                 // never a lead byte
      {"a\x80z", 1, 1},                // a lone continuation byte
      {"\xC0\xAF", 0, 1},              // overlong lead
      {"\xE0\x80\x80", 0, 1},          // overlong three-byte form
      {"\xED\xA0\x80", 0, 1},          // surrogate
      {"\xF4\x90\x80\x80", 0, 1},      // above U+10FFFF
      {"\xE2\x82" "A", 0, 2},          // cut short by an ASCII byte
      {"\xF0\x9F\x98" "A", 0, 3},
      {"ok\xE2\x82", 2, 0},            // ends inside a sequence
      {"ok\xF0\x9F\x98", 2, 0},
      {"ok\xF0", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto check = util::check_utf8(c.text);
    EXPECT_EQ(check.valid_up_to, c.valid_up_to);
    EXPECT_EQ(check.error_len, c.error_len);
    // Validity means valid_up_to reached the end, so texts that end mid-sequence are invalid even
    // though error_len is 0.
    EXPECT_EQ(util::is_valid_utf8(c.text), c.valid_up_to == c.text.size());
  }
}

TEST(Utf8, TrimRemovesEveryWhiteSpaceCharacterAtBothEndsOnly) {
  // Each pair is input and expected output; characters inside the text, such as the double space
  // in "two  words", are never touched.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" Hello. How are you?", "Hello. How are you?"},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80word\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", "word"},
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80two  words\xE3\x80\x80", "two  words"},
      {"\xE2\x80\x8B" "kept\xEF\xBB\xBF", "\xE2\x80\x8B" "kept\xEF\xBB\xBF"},  // U+200B, U+FEFF are not white space
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {" \xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [text, trimmed] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(util::trim_white_space(text), trimmed);
  }
}

}  // namespace
