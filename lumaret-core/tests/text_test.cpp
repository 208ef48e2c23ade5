#include "text.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\u00A0x\u3000", "x"},
      {"\u2028\u205Fé\u00A0", "é"},
      {"x\u00E9", "x\u00E9"},  // a multi-byte letter at the end stays
      {"\u3000\u3000", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, DebugString) {
  EXPECT_EQ(debug_string("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(debug_string("\x01"), "\"\\u{1}\"");
}

}  // namespace
}  // namespace lumaret
