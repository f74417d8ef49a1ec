/*
 * Checks the conversions on valid text and on each kind of malformed UTF-8, where every rejected
 * byte must yield its own replacement character.
 */
#include "internal/input/text_encoding.h"

#include <gtest/gtest.h>

namespace velto::input {
namespace {

TEST(TextEncodingTest, UTF16UnitsWithReplacementOfInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string want;
  };
  const Case cases[] = {
      {"ascii", "aZ", u"aZ"},
      {"two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", u"é中\U0001F600"},
      {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at the end", "x\xE4\xB8", u"x\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToUTF16(c.in), c.want) << c.name;
}

TEST(TextEncodingTest, Latin1BothWays) {
  EXPECT_EQ(Latin1ToUTF8("caf\xE9 \xFF"), "café ÿ");
  // The last two question marks have different origins: the first is a valid character outside
  // Latin-1, the second an invalid byte.
  EXPECT_EQ(UTF8ToLatin1("café ÿ 中\xFF"), "caf\xE9 \xFF ??");
}

}  // namespace
}  // namespace velto::input
