/*
 * Exercises record reading and writing by running one sample record through two field lists, one
 * that writes each listed member and one that drops empty ones. Written records are compared as
 * exact compact JSON, so key order and number form count as well as values. The reading cases
 * parse a text, read it over a prefilled record and write the result back, so they rely on the
 * writer being right. The error cases read over a default record and compare the message alone.
 */
#include "internal/base/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timestamp.h"

namespace velto::base::json {
namespace {

// Has no operator==, so tests compare it through its written JSON. The initializer on size matters
// because nested reads begin from Item{}: a member absent from the text then reads as 0, not as
// the value held before.
struct Item {
  std::string name;
  int64_t size = 0;
};

// A time kept as RFC 3339 text, to show a codec of the record's own.
struct RFC3339Codec {
  // The field is assigned after the parse succeeds, so a bad time leaves it as it was. A parse
  // failure is passed on unchanged, while a wrong JSON kind gives an error that names the key.
  Error Read(const Value& member, std::string_view key, Timestamp& field) const {
    if (member.is_null()) return Error();
    if (!member.is_string()) return ObjectReader::TypeError(member, key, "time");
    Result<Timestamp> parsed = Timestamp::ParseRFC3339(member.get_ref<const std::string&>());
    if (!parsed.ok()) return parsed.error();
    field = *parsed;
    return Error();
  }
  Value Write(const Timestamp& field) const { return field.ToRFC3339(); }
};

// Has a member for each type Plain handles, then a nested record, a list of records and a time
// with its own codec. A new member needs a value in filled() and an entry in the field lists, or
// these tests will not notice it.
struct Sample {
  std::string text;
  bool flag = false;
  int count = 0;
  int64_t offset = 0;
  uint64_t bytes = 0;
  double ratio = 0;
  std::map<std::string, std::string> pins;
  Item item;
  std::vector<Item> items;
  Timestamp created;
};

// Defined before the lists below because Nested copies it into their codecs. With size optional
// and name not, Item{"y", 0} is written as {"name":"y"}.
constexpr auto kItemFields = Fields(Member("name", &Item::name), OmitEmpty("size", &Item::size));

// The order here is both the order of the expected JSON and the order in which errors are found,
// so moving an entry changes expected texts.
constexpr auto kSampleFields =
    Fields(Member("text", &Sample::text), Member("flag", &Sample::flag),
           Member("count", &Sample::count), Member("offset", &Sample::offset),
           Member("bytes", &Sample::bytes), Member("ratio", &Sample::ratio),
           Member("pins", &Sample::pins), Member("item", &Sample::item, Nested(kItemFields)),
           Member("items", &Sample::items, Nested(kItemFields)),
           Member("created", &Sample::created, RFC3339Codec{}));

// There is no entry for item: OmitEmpty needs a sized range or a regular type, and Item cannot be
// compared with ==. The list items qualifies as a sized range, whose emptiness needs no comparison
// of its elements.
constexpr auto kSparseFields = Fields(
    OmitEmpty("text", &Sample::text), OmitEmpty("flag", &Sample::flag),
    OmitEmpty("count", &Sample::count), OmitEmpty("offset", &Sample::offset),
    OmitEmpty("bytes", &Sample::bytes), OmitEmpty("ratio", &Sample::ratio),
    OmitEmpty("pins", &Sample::pins), OmitEmpty("items", &Sample::items, Nested(kItemFields)),
    OmitEmpty("created", &Sample::created, RFC3339Codec{}));

// Each member differs from its default, so a read that wrongly resets one shows up in the output.
Sample filled() {
  Sample s;
  s.text = "t";
  s.flag = true;
  s.count = -2;
  s.offset = -3;
  // The largest uint64_t, which int64_t cannot hold; it would come out wrong if the value passed
  // through a signed type on its way to the text.
  s.bytes = 18446744073709551615u;
  s.ratio = 0.5;
  // Given in reverse on purpose: std::map sorts by key, so the written object has "a" before "b".
  s.pins = {{"b", "2"}, {"a", "1"}};
  s.item = {"inner", 7};
  s.items = {{"x", 1}, {"y", 0}};
  s.created = Timestamp{.seconds = 1781870400, .nanos = 500000000};
  return s;
}

// Negative zero is covered because emptiness is tested with ==, and -0.0 == 0.0 holds, so ratio is
// left out despite its sign.
TEST(JSONRecordTest, WritesMembersInListOrderLeavingOutOnlyEmptyOptionalOnes) {
  Sample negativeZero;
  negativeZero.ratio = -0.0;
  const struct {
    Value got;
    const char* want;
  } cases[] = {
      {WriteRecord(Sample{}, kSampleFields),
       R"({"text":"","flag":false,"count":0,"offset":0,"bytes":0,"ratio":0.0,"pins":{},)"
       R"("item":{"name":""},"items":[],"created":"0001-01-01T00:00:00Z"})"},
      {WriteRecord(filled(), kSampleFields),
       R"({"text":"t","flag":true,"count":-2,"offset":-3,"bytes":18446744073709551615,)"
       R"("ratio":0.5,"pins":{"a":"1","b":"2"},"item":{"name":"inner","size":7},)"
       R"("items":[{"name":"x","size":1},{"name":"y"}],"created":"2026-06-19T12:00:00.5Z"})"},
      {WriteRecord(Sample{}, kSparseFields), "{}"},
      {WriteRecord(negativeZero, kSparseFields), "{}"},
      {WriteRecord(filled(), kSparseFields),
       R"({"text":"t","flag":true,"count":-2,"offset":-3,"bytes":18446744073709551615,)"
       R"("ratio":0.5,"pins":{"a":"1","b":"2"},"items":[{"name":"x","size":1},{"name":"y"}],)"
       R"("created":"2026-06-19T12:00:00.5Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.got), c.want);
}

// In the first case "Count" and "count" are distinct names to the parser, so both stay in the
// object and both match the field. They are read in text order, 2147483647 and then -2147483648,
// which checks that both ends of the int range are accepted and that the last one stays.
TEST(JSONRecordTest, ReadsWithTheObjectReaderRules) {
  // Each text is read over filled(), then written back with every member.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"TEXT":"a","Count":2147483647,"count":-2147483648,"unknown":[{}],"Created":"2026-06-19T14:00:00+02:00"})",
       R"({"text":"a","flag":true,"count":-2147483648,"offset":-3,"bytes":18446744073709551615,)"
       R"("ratio":0.5,"pins":{"a":"1","b":"2"},"item":{"name":"inner","size":7},)"
       R"("items":[{"name":"x","size":1},{"name":"y"}],"created":"2026-06-19T12:00:00Z"})"},
      // Null leaves scalars and nested records as they were, empties the rest.
      {R"({"text":null,"count":null,"item":null,"items":null,"pins":null,"created":null})",
       R"({"text":"t","flag":true,"count":-2,"offset":-3,"bytes":18446744073709551615,)"
       R"("ratio":0.5,"pins":{},"item":{"name":"inner","size":7},"items":[],"created":"2026-06-19T12:00:00.5Z"})"},
      // A nested object and each list item start from defaults.
      {R"({"item":{"NAME":"new"},"items":[{"size":3},{}],"pins":{"c":null}})",
       R"({"text":"t","flag":true,"count":-2,"offset":-3,"bytes":18446744073709551615,)"
       R"("ratio":0.5,"pins":{"c":""},"item":{"name":"new"},"items":[{"name":"","size":3},)"
       R"({"name":""}],"created":"2026-06-19T12:00:00.5Z"})"},
      {"null",
       R"({"text":"t","flag":true,"count":-2,"offset":-3,"bytes":18446744073709551615,)"
       R"("ratio":0.5,"pins":{"a":"1","b":"2"},"item":{"name":"inner","size":7},)"
       R"("items":[{"name":"x","size":1},{"name":"y"}],"created":"2026-06-19T12:00:00.5Z"})"},
  };
  for (const auto& c : cases) {
    // The parsed value must be checked before it is dereferenced below; ASSERT leaves the whole
    // test, so later cases do not run after a failure here.
    Result<Value> value = Parse(c.text);
    ASSERT_TRUE(value.ok()) << c.text;
    // Built anew for each case, so changes made by one text cannot reach the next.
    Sample sample = filled();
    Error err = ReadRecord(*value, sample, kSampleFields);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(Write(WriteRecord(sample, kSampleFields)), c.want) << c.text;
  }
}

// The count cases lie one past each end of int: 2147483648 fits int64_t, so the narrower range
// check has to refuse it. Errors inside a list name the innermost key, as "size" does for an
// item's member, while an item that is no object, such as 5, is reported without a key.
TEST(JSONRecordTest, TypeErrorsNameTheFirstBadFieldInListOrder) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"count":2147483648})", "json: cannot unmarshal number into field count of type int"},
      {R"({"count":-2147483649})", "json: cannot unmarshal number into field count of type int"},
      {R"({"count":1.5})", "json: cannot unmarshal number into field count of type int"},
      {R"({"count":"1"})", "json: cannot unmarshal string into field count of type int"},
      {R"({"bytes":-1})", "json: cannot unmarshal number into field bytes of type uint64"},
      {R"({"item":[]})", "json: cannot unmarshal array into field item of type object"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type list"},
      {R"({"items":[{"size":"1"}]})",
       "json: cannot unmarshal string into field size of type int64"},
      {R"({"items":[{},5]})", "json: cannot unmarshal number into an object"},
      {R"({"created":1})", "json: cannot unmarshal number into field created of type time"},
      // "flag" comes before "count" in the list, though after it in the text.
      {R"({"count":"x","flag":"x"})", "json: cannot unmarshal string into field flag of type bool"},
      // The first of two matching keys fails before the second is read.
      {R"({"Text":1,"text":"ok"})", "json: cannot unmarshal number into field text of type string"},
      {R"("text")", "json: cannot unmarshal string into an object"},
  };
  for (const auto& c : cases) {
    Result<Value> value = Parse(c.text);
    ASSERT_TRUE(value.ok()) << c.text;
    Sample sample;
    Error err = ReadRecord(*value, sample, kSampleFields);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace velto::base::json
