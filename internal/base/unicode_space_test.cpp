#include "internal/base/unicode_space.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::base {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAroundTextGoes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  name\t\n", "name"},
      {"\u00a0\u3000名字\u2003", "名字"},    // no-break, ideographic and em space
      {"a b\u3000c", "a b\u3000c"},          // inside stays
      {" \u2028\u0085 ", ""},                // only space
      {"\xff name \xfe", "\xff name \xfe"},  // invalid bytes are text
      {" \xe3\x80 ", "\xe3\x80"},            // a cut-off sequence too
      {"\u200b x", "\u200b x"},              // zero width space is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velto::base
