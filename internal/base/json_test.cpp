/*
 * Checks JSON in both directions: text goes through Parse to a Value, then through an ObjectReader
 * into a Record, and back to text through Write. The field tests call Decode, which joins the
 * first two steps and returns whichever error comes first. The parser tests leave the Record out
 * and look at the Value itself, partly against the library's own parse. The large inputs give each
 * member its position as value, so expected values can be computed.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velto::base::json {
namespace {

// Enabled, count, tags and pins have defaults that differ from the empty value, so a field left
// alone can be told from a cleared one.
struct Record {
  std::string name;
  bool enabled = true;
  int64_t count = 7;
  uint64_t size = 0;
  double ratio = 0;
  std::vector<std::string> tags = {"default"};
  std::map<std::string, std::string> pins = {{"old", "1"}};
};

Error ReadRecord(const Value& value, Record& record) {
  // The calls chain on one reader and the outcome is asked for once at the end, so a failed field
  // shows up only through reader.error().
  ObjectReader reader(value);
  reader.Text("name", record.name)
      .Bool("enabled", record.enabled)
      .Int64("count", record.count)
      .Uint64("size", record.size)
      .Double("ratio", record.ratio)
      .List<std::string>("tags", record.tags,
                         [](const Value& item, std::string& out) -> Error {
                           if (!item.is_string()) return Error::New("tag must be text");
                           out = item.get<std::string>();
                           return Error();
                         })
      .TextMap("pins", record.pins);
  return reader.error();
}

Result<Record> Decode(std::string_view text) {
  Result<Value> value = Parse(text);
  if (!value.ok()) return value.error();
  Record record;
  if (Error err = ReadRecord(*value, record)) return err;
  return record;
}

TEST(JSONReadTest, KeysMatchWithoutLetterCaseAndUnknownKeysAreIgnored) {
  Result<Record> r = Decode(R"({"NAME":"a","Enabled":false,"COUNT":3,"extra":{"x":[1,2]}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->name, "a");
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->count, 3);
}

TEST(JSONReadTest, LastMatchingKeyWins) {
  // Parse compares names exactly and keeps name and Name as two members; it is the reader that
  // matches both to one field, where the later overwrites the earlier.
  Result<Record> r = Decode(R"({"name":"first","Name":"second"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "second");
}

TEST(JSONReadTest, AbsentKeysKeepDefaultsAndNullEmptiesListsAndMaps) {
  Result<Record> absent = Decode("{}");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->count, 7);
  EXPECT_EQ(absent->tags, std::vector<std::string>{"default"});

  Result<Record> nulls = Decode(R"({"name":null,"count":null,"tags":null,"pins":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->count, 7) << "null leaves a scalar as it was";
  EXPECT_TRUE(nulls->tags.empty());
  EXPECT_TRUE(nulls->pins.empty());
}

TEST(JSONReadTest, WrongTypesFail) {
  struct Case {
    const char* text;
    // Messages are compared whole. 9223372036854775808 is one more than the largest int64 and gets
    // the same message as 1.5: both are numbers the field's type cannot hold.
    const char* message;
  } cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number into field count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number into field count of type int64"},
      {R"({"size":-1})", "json: cannot unmarshal number into field size of type uint64"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field tags of type list"},
      {R"({"tags":[1]})", "tag must be text"},
      {R"({"pins":{"a":1}})", "json: cannot unmarshal number into field pins of type string"},
      {R"([1,2])", "json: cannot unmarshal array into an object"},
  };
  for (const Case& c : cases) {
    Result<Record> r = Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
}

TEST(JSONReadTest, MalformedTextAndLimits) {
  for (const char* text : {"", "{", "{\"a\":}", "{} {}", "nul"}) {
    Result<Value> r = Parse(text);
    ASSERT_FALSE(r.ok()) << text;
    // With start position 0, rfind can match only at the very beginning, so this tests the prefix
    // and leaves the detail after it open.
    EXPECT_EQ(r.error().Message().rfind("invalid JSON: ", 0), 0u) << r.error().Message();
  }
  // The limit is inclusive: "[1,2]" is exactly 5 bytes and passes, "[1,2,3]" is 7 and is refused.
  EXPECT_TRUE(ParseLimited("[1,2]", 5).ok());
  Result<Value> big = ParseLimited("[1,2,3]", 5);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "JSON input exceeds 5 bytes");
}

TEST(JSONReadTest, DeepNestingDoesNotCrash) {
  // Code that recursed once per level would need 100000 nested calls here, for parsing and again
  // for freeing the tree when r goes out of scope in each loop pass.
  const int depth = 100000;
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(depth, '[') + std::string(depth, ']'), true},
      {[&] {
         std::string text;
         for (int i = 0; i < depth; ++i) text += "{\"a\":";
         return text + "0" + std::string(depth, '}');
       }(),
       true},
      // Fails at the very bottom, so the whole half-built tree is torn down.
      {std::string(depth, '[') + "{\"a\":[{\"b\":", false},
  };
  for (const Case& c : cases) {
    Result<Value> r = Parse(c.text);
    EXPECT_EQ(r.ok(), c.valid) << c.text.substr(0, 20);
  }
}

// An object with the given names, each member's value its position in names.
std::string objectText(const std::vector<std::string>& names) {
  // The names k0 and k1 give {"k0":0,"k1":1}. Names go in unescaped, so they must not contain
  // quotes or backslashes.
  std::string text = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ',';
    text += "\"" + names[i] + "\":" + std::to_string(i);
  }
  return text + "}";
}

std::vector<std::string> numberedNames(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// Our parse builds objects itself; nlohmann's own parse is the reference for
// the value (member order included) and for the error text.
TEST(JSONReadTest, ParseMatchesTheLibraryParse) {
  std::vector<std::string> many = numberedNames("k", 40);
  // Repeats, after the object has outgrown a linear search, of names seen
  // before that point, at it and after it, and a name differing only in case.
  std::vector<std::string> repeats = many;
  // The added members take the values 40 to 45: k3 becomes 40 and then 45 in its old place, while
  // K3 is a new member at the end with 44.
  repeats.insert(repeats.end(), {"k3", "k16", "k17", "k30", "K3", "k3"});
  const std::string siblings = "[" + objectText(many) + "," + objectText(many) + "]";
  // substr(1) removes the second object's opening brace, so its members continue the outer object;
  // k0 first holds a whole object and is then overwritten with 0.
  const std::string nested = "{\"k0\":" + objectText(many) + "," + objectText(repeats).substr(1);

  const std::vector<std::string> texts = {
      R"({"a":1,"b":2,"a":3})",
      R"({"a":1,"A":2,"a":3})",
      R"({"a":{"x":1},"b":0,"a":[1,{"a":2,"a":3}]})",
      R"({"a":[1],"a":{"b":{"c":1}},"a":null})",
      R"([{"k":1,"k":2},{"k":3},[],{}])",
      R"({"a":1,"\u0061":2})",
      R"({"\u00e9":"\ud83d\ude00","e\u0301":1,"\u0000":null,"\"\\\/":"\b\f\n\r\t"})",
      "{\"\xc3\xa9\":1,\"\\u00e9\":2}",
      R"([0,-0,-0.0,1.5e-400,18446744073709551615,18446744073709551616,-9223372036854775809])",
      R"({"a":{},"b":[],"c":"","d":false,"e":true})",
      " \t\n\"text\" \r\n",
      "null",
      objectText(repeats),
      siblings,
      nested,
      // Errors: malformed, truncated, trailing data, overflow, bad text.
      "",
      "{",
      R"({"a":})",
      R"({"a" 1})",
      R"({"a":1,})",
      "[1,]",
      "{} {}",
      "[1] x",
      "nul",
      "1e400",
      R"("\ud800")",
      "\"\xff\"",
      "/* no comments */ 1",
      objectText(repeats) + ",",
  };
  for (const std::string& text : texts) {
    std::optional<Value> expected;
    std::string expectedError;
    try {
      expected = Value::parse(text);
    } catch (const Value::exception& e) {
      const std::string what = e.what();
      // The library's text starts with a bracketed exception id; what follows the first "] " is
      // the part Parse reports behind its own prefix.
      expectedError = "invalid JSON: " + what.substr(what.find("] ") + 2);
    }
    Result<Value> r = Parse(text);
    if (!expected) {
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(r.error().Message(), expectedError);
      continue;
    }
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().Message();
    EXPECT_EQ(*r, *expected) << text;
    // The written text is compared too, because equality takes -0.0 and 0.0 for the same number
    // although they are written differently.
    EXPECT_EQ(Write(*r), Write(*expected)) << text;
  }
}

TEST(JSONReadTest, ObjectWithManyMembersKeepsOrderAndLastValues) {
  const int count = 20000;
  std::vector<std::string> names = numberedNames("member", count);
  // Every seventh name again, then each case variant once: the repeats take
  // new values and keep their first places, the variants are new members.
  for (int i = 0; i < count; i += 7) names.push_back("member" + std::to_string(i));
  // The repeats took 2858 values, 20000 to 22857, so the 20 variants are numbered from 22858.
  for (int i = 0; i < count; i += 1000) names.push_back("MEMBER" + std::to_string(i));

  Result<Value> r = Parse(objectText(names));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->is_object());
  ASSERT_EQ(r->size(), static_cast<size_t>(count + count / 1000));
  int64_t position = 0;
  for (auto it = r->begin(); it != r->end(); ++it, ++position) {
    const int64_t value = it.value().get<int64_t>();
    if (position < count) {
      ASSERT_EQ(it.key(), "member" + std::to_string(position));
      // Position 14 is the third name repeated, so it ends up with 20000 + 14 / 7 = 20002.
      const int64_t repeated = count + position / 7;
      ASSERT_EQ(value, position % 7 == 0 ? repeated : position) << it.key();
    } else {
      const int64_t variant = position - count;
      ASSERT_EQ(it.key(), "MEMBER" + std::to_string(variant * 1000));
      ASSERT_EQ(value, count + (count + 6) / 7 + variant) << it.key();
    }
  }
}

TEST(JSONWriteTest, FieldOrderIndentAndInvalidUTF8) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = Value::array();
  // The byte ff cannot occur in UTF-8; Write puts U+FFFD, the bytes EF BF BD, in its place and
  // does not fail.
  v["text"] = std::string("ok\xff");
  v["中文"] = "设备";
  EXPECT_EQ(Write(v), "{\"zeta\":1,\"alpha\":[],\"text\":\"ok\xEF\xBF\xBD\",\"中文\":\"设备\"}");
  EXPECT_EQ(Write(Value::object({{"a", 1}}), 2), "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace velto::base::json
