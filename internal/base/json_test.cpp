#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace velto::base::json {
namespace {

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
    const char* message;
  } cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number into field count of type int64"},
      {R"({"count":9223372036854775808})", "json: cannot unmarshal number into field count of type int64"},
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
    EXPECT_EQ(r.error().Message().rfind("invalid JSON: ", 0), 0u) << r.error().Message();
  }
  EXPECT_TRUE(ParseLimited("[1,2]", 5).ok());
  Result<Value> big = ParseLimited("[1,2,3]", 5);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "JSON input exceeds 5 bytes");
}

TEST(JSONReadTest, DeepNestingDoesNotCrash) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  Result<Value> r = Parse(deep);
  EXPECT_TRUE(r.ok());
}

TEST(JSONWriteTest, FieldOrderIndentAndInvalidUTF8) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = Value::array();
  v["text"] = std::string("ok\xff");
  v["中文"] = "设备";
  EXPECT_EQ(Write(v), "{\"zeta\":1,\"alpha\":[],\"text\":\"ok\xEF\xBF\xBD\",\"中文\":\"设备\"}");
  EXPECT_EQ(Write(Value::object({{"a", 1}}), 2), "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace velto::base::json
