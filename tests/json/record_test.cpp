/*
 * Checks that a JSON record is read into a C++ struct in the same way whichever route it takes: a
 * whole list streamed from text, one record per text, or an already parsed value. The same
 * Endpoint record is declared three times, holding its nested values as parsed values, as compact
 * text, or with its strings kept as literals too, and each form has to give equal results and
 * equal error messages. Tables of input and expected message drive the failure tests. A struct
 * describes itself through its kLayout, which supplies the names, order and read function of its
 * fields to the decoders.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "support/record_stream.h"

namespace veltrane::json {
namespace {

using test::decode_record_stream;
using test::decode_record_stream_into;

// Fields made by hand that read their values as text: a nested value as
// canonical compact text (optional: empty for null), a string as its
// literal (optional with kNullAllowed: empty for null or absence).
template <auto kMember, Shape kShape>
bool read_as_text(detail::RecordOf<kMember>& record, RecordReader& in) {
  // The member is a template argument, so each field gets a plain function of its own, whose
  // address can sit in a constexpr FieldDef without any captured state.
  return in.read_text(record.*kMember, kShape);
}

template <auto kMember, bool kNullAllowed>
bool read_as_literal(detail::RecordOf<kMember>& record, RecordReader& in) {
  // The literal keeps its quotes and escapes, so an empty string reads as two quotes and stays
  // distinct from null or absence, which give empty text.
  return in.read_literal(record.*kMember, kNullAllowed);
}

// Shape::kAny takes a value of any kind. Passing Shape::kObject makes a sequence or a string fail
// with "expected a map".
template <auto kMember, Shape kShape = Shape::kAny>
constexpr FieldDef<detail::RecordOf<kMember>> text_field(std::string_view name) {
  // The false beside the name marks the field as one that may be left out, so a record without it
  // is no error and the text stays empty.
  return {{name, false}, &read_as_text<kMember, kShape>};
}

template <auto kMember, bool kNullAllowed = false>
constexpr FieldDef<detail::RecordOf<kMember>> literal_field(std::string_view name) {
  // One argument settles both rules: a field that takes null may also be absent, and one that
  // refuses null is reported as missing when its key does not appear.
  return {{name, !kNullAllowed}, &read_as_literal<kMember, kNullAllowed>};
}

// A record shaped like the store's: required strings and every kind of
// optional field.
struct Endpoint {
  // Plain strings are required, while the optional members accept null or absence and are then
  // unset.
  std::string name;
  std::string url;
  std::optional<Value> param;
  std::optional<Value> schema;
  std::optional<std::string> note;
  std::optional<int8_t> status;

  // The order here is also the element order of the positional form, and the number of fields is
  // the 6 in "expected struct Endpoint with 6 elements". It decides which missing field is named
  // as well: an empty object lacks both name and url, and name is reported.
  static constexpr auto kLayout = make_layout<Endpoint>(
      "Endpoint", field<&Endpoint::name>("name"), field<&Endpoint::url>("url"),
      field<&Endpoint::param>("param"), field<&Endpoint::schema, Shape::kObject>("schema"),
      field<&Endpoint::note>("note"), field<&Endpoint::status>("status"));
};

// The same record with its nested values held as canonical text (empty for
// null).
struct EndpointText {
  // An empty param or schema can only mean null or absence, because even the shortest JSON value
  // has text of its own.
  std::string name;
  std::string url;
  std::string param;
  std::string schema;
  std::optional<std::string> note;
  std::optional<int8_t> status;

  // The layout carries the name "Endpoint" rather than that of the struct, since the tests compare
  // its error messages letter for letter with those of Endpoint.
  static constexpr auto kLayout = make_layout<EndpointText>(
      "Endpoint", field<&EndpointText::name>("name"), field<&EndpointText::url>("url"),
      text_field<&EndpointText::param>("param"),
      text_field<&EndpointText::schema, Shape::kObject>("schema"),
      field<&EndpointText::note>("note"), field<&EndpointText::status>("status"));
};

// The same record with its strings held as their literals (the note
// empty when null or absent), the rest as text, one object reused.
struct EndpointLiterals {
  std::string name;
  std::string url;
  std::string param;
  std::string schema;
  std::string note;
  std::optional<int8_t> status;

  // Leaves nothing of one record for the next to show: a record without a schema must end with an
  // empty schema, not with the text read before it. A field added to this struct has to be reset
  // here too.
  void clear() {
    for (std::string* text : {&name, &url, &param, &schema, &note}) text->clear();
    status.reset();
  }

  // Only note is declared with true, so name and url stay required, as they are in Endpoint.
  static constexpr auto kLayout = make_layout<EndpointLiterals>(
      "Endpoint", literal_field<&EndpointLiterals::name>("name"),
      literal_field<&EndpointLiterals::url>("url"), text_field<&EndpointLiterals::param>("param"),
      text_field<&EndpointLiterals::schema, Shape::kObject>("schema"),
      literal_field<&EndpointLiterals::note, true>("note"),
      field<&EndpointLiterals::status>("status"));
};

// The number is not optional, so both null and a missing key are errors, and the 0 is only the
// value before reading.
struct Page {
  uint64_t num = 0;
  static constexpr auto kLayout = make_layout<Page>("Page", field<&Page::num>("num"));
};

// A record holding another record.
struct Listing {
  Page page;
  static constexpr auto kLayout = make_layout<Listing>("Listing", field<&Listing::page>("page"));
};

// All records of a list text, in file order.
template <class R>
Result<std::vector<R>> decode_list(std::string_view text) {
  // On failure the records collected so far are dropped and only the error is returned. Tests that
  // care about the records before a failure call the stream directly.
  std::vector<R> list;
  auto r = decode_record_stream<R>(text, [&](R&& record) { list.push_back(std::move(record)); });
  if (!r) return std::move(r).error();
  return list;
}

// The views point at string literals, which live as long as the program, so the tables can be
// static and constexpr.
struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

// Lines count from 1, and a column is the number of characters read on the line, so empty input
// fails at column 0. Syntax errors point at the character that does not fit, and a duplicate key
// at its closing quote.
TEST(DecodeRecordList, ReportsErrorsWithPositions) {
  // A wrong type is reported at the last character of the value, once it is read: a null that
  // fills columns 10 to 13 fails at 13, and an empty sequence at 33 and 34 fails at 34. A missing
  // field or wrong length is reported at the record's closing bracket. For status, 1.0 is a wrong
  // type, while 128 has the right type but lies outside -128 to 127, so it is an invalid value.
  static constexpr ErrorCase kCases[] = {
      {R"([{"name":"a"}])", "missing field `url` at line 1 column 13"},
      {"[\n  {\n    \"url\": \"u\",\n    \"name\": \"a\",\n    \"name\": \"b\"\n  }\n]",
       "duplicate field `name` at line 5 column 10"},
      {"[\n  {\n    \"name\": \"a\"\n  }\n]", "missing field `url` at line 4 column 3"},
      {R"([{"name":5,"url":"u"}])",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"([{"name":null,"url":"u"}])", "invalid type: null, expected a string at line 1 column 13"},
      {R"([{"name":"a","url":"u","schema":[]}])",
       "invalid type: sequence, expected a map at line 1 column 34"},
      {R"([{"name":"a","url":"u","status":1.0}])",
       "invalid type: floating point `1.0`, expected i8 at line 1 column 35"},
      {R"([{"name":"a","url":"u","status":"1"}])",
       "invalid type: string \"1\", expected i8 at line 1 column 35"},
      {R"([{"name":"a","url":"u","status":128}])",
       "invalid value: integer `128`, expected i8 at line 1 column 35"},
      {R"([{"name":"a","url":"u","status":-129}])",
       "invalid value: integer `-129`, expected i8 at line 1 column 36"},
      {"[true]", "invalid type: boolean `true`, expected struct Endpoint at line 1 column 5"},
      {"[null]", "invalid type: null, expected struct Endpoint at line 1 column 5"},
      {R"([ "x" ])", "invalid type: string \"x\", expected struct Endpoint at line 1 column 5"},
      {R"({"name":"a"})", "invalid type: map, expected a sequence at line 1 column 12"},
      {"7", "invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {R"([["a","u",null,null,null]])",
       "invalid length 5, expected struct Endpoint with 6 elements at line 1 column 25"},
      {R"([["a","u",null,null,null,null,[1]]])",
       "invalid length 7, expected struct Endpoint with 6 elements at line 1 column 34"},
      {"[]\n]", "trailing characters at line 2 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"([{"name":"a")", "EOF while parsing an object at line 1 column 12"},
      {R"([{"name":"a)", "EOF while parsing a string at line 1 column 11"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {R"([{"name":"a","url":"u"},])", "trailing comma at line 1 column 25"},
      {R"([{"name":"a","url":"u",}])", "trailing comma at line 1 column 24"},
      {R"([{"name":"a" "url":"u"}])", "expected `,` or `}` at line 1 column 14"},
      // A skipped value must still be valid JSON.
      {R"([{"name":"a","url":"u","x":[1,]}])", "trailing comma at line 1 column 31"},
      {R"([{"name":"a","url":"u","x":tru}])", "expected ident at line 1 column 31"},
      // Errors inside nested values.
      {R"([{"name":"a","url":"u","param":{"b":1,}}])", "trailing comma at line 1 column 39"},
      {R"([{"name":"a","url":"u","schema":{"a":[1e400]}}])",
       "number out of range at line 1 column 43"},
      {R"([{"name":"a","url":"u","param":nul}])", "expected ident at line 1 column 35"},
      {R"([{"name":"a","url":"u","schema":"s"}])",
       "invalid type: string \"s\", expected a map at line 1 column 35"},
  };
  // Shared by all the cases on purpose: a record left half filled by one failure must not change
  // the message of the next.
  EndpointLiterals literals;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = decode_list<Endpoint>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    auto as_text = decode_list<EndpointText>(c.text);
    ASSERT_FALSE(as_text);
    EXPECT_EQ(as_text.error().message, c.message);
    // The callback ignores its records because only the error matters in this test.
    auto as_literals = decode_record_stream_into(c.text, literals, [](EndpointLiterals&) {});
    ASSERT_FALSE(as_literals);
    EXPECT_EQ(as_literals.error().message, c.message);
  }
}

// A record read on its own reports what it would in a list, with positions
// in its own text; one decoder and one record serve record after record.
TEST(RecordDecoder, ReadsOneRecordPerTextLikeAListDoes) {
  // Columns start afresh with each text. In the second case the record ends at column 22, a space
  // follows, and the extra brace at 24 is the trailing character; a comma after a lone record
  // counts as trailing too.
  static constexpr ErrorCase kCases[] = {
      {"{\n  \"name\": \"a\"\n}", "missing field `url` at line 3 column 1"},
      {R"({"name":"a","url":"u"} {})", "trailing characters at line 1 column 24"},
      {R"({"name":"a","url":"u"},)", "trailing characters at line 1 column 23"},
      {R"({"name":1,"url":"u"})",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"a","url":"u","note":5})",
       "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"(["a","u"])",
       "invalid length 2, expected struct Endpoint with 6 elements at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
  };
  // The decoder lives across failures and successes, so an error from one text must not leak into
  // the next decode.
  RecordDecoder<EndpointLiterals> decoder;
  EndpointLiterals record;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(decoder.decode(c.text, record));
    EXPECT_EQ(decoder.error(), c.message);
  }

  ASSERT_TRUE(decoder.decode(
      R"( {"note":"n\u00e9\/\"","status":-5,"url":"tab\t","name":"x","param":[{"b":1,"a":2}]} )",
      record))
      << decoder.error();
  // The keys came in another order than the layout's, with note first and name fourth, so this
  // shows that object members are matched by name and not by place.
  EXPECT_EQ(record.name, R"("x")");
  EXPECT_EQ(record.url, R"("tab\t")");
  EXPECT_EQ(record.note, R"("né/\"")");
  EXPECT_EQ(record.param, R"([{"a":2,"b":1}])");
  EXPECT_EQ(record.status, std::optional<int8_t>(-5));
  // Fields that the next record leaves out or gives as null are empty.
  ASSERT_TRUE(decoder.decode(R"(["y","u",null,{"z":[]},null,null])", record)) << decoder.error();
  // Positional elements fill the layout in order, so "y" is the name, the first null is param and
  // the object after it is schema. The text param held from the previous record has to be gone.
  EXPECT_EQ(record.name, R"("y")");
  EXPECT_EQ(record.param, "");
  EXPECT_EQ(record.schema, R"({"z":[]})");
  EXPECT_EQ(record.note, "");
  EXPECT_FALSE(record.status);
  ASSERT_TRUE(decoder.decode(R"({"url":"u","name":"z"})", record)) << decoder.error();
  // The record before this one set schema to {"z":[]}, so a field that was not reset would show
  // here.
  EXPECT_EQ(record.schema, "");
}

// A literal field holds what write_string writes for the string a value
// field gets, from text and from a parsed record alike.
TEST(DecodeRecordList, LiteralFieldsHoldTheWritersForm) {
  const std::string text = R"([
    {"name": "plain", "url": "\u0041\/\\\"\b\f\n\r\t\u0001\u001f\u007f",
     "note": "caf\u00e9 \ud83d\ude00 é"},
    {"name": "", "url": "u", "note": null},
    ["p", "\u2028", null, null, "x", null]
  ])";
  auto values = decode_list<Endpoint>(text);
  ASSERT_TRUE(values) << values.error().message;
  std::vector<EndpointLiterals> literals;
  EndpointLiterals reused;
  // The same object is handed over each time and refilled for the next record, so the callback has
  // to copy it to keep it.
  auto read = decode_record_stream_into(
      text, reused, [&](EndpointLiterals& record) { literals.push_back(record); });
  ASSERT_TRUE(read) << read.error().message;
  // The loop below indexes both lists with one counter, so a difference in length has to stop the
  // test here.
  ASSERT_EQ(literals.size(), values->size());
  const Value parsed = *parse(text);
  for (size_t i = 0; i < values->size(); ++i) {
    const Endpoint& value = (*values)[i];
    SCOPED_TRACE(value.name);
    auto from_value = decode_record<EndpointLiterals>(parsed[i]);
    ASSERT_TRUE(from_value) << from_value.error().message;
    // The streamed record and the one decoded from the parsed tree go through the same checks,
    // which is what ties the two routes together.
    for (const EndpointLiterals& got : {literals[i], *from_value}) {
      EXPECT_EQ(got.name, to_compact(Value(value.name)));
      EXPECT_EQ(got.url, to_compact(Value(value.url)));
      // A null note gives empty text, while an empty string would give a pair of quotes.
      EXPECT_EQ(got.note, value.note ? to_compact(Value(*value.note)) : "");
    }
  }
  EXPECT_EQ(literals[0].url, "\"A/\\\\\\\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"");
}

// The stream hands over each record once it is whole, in file order; a
// failing record is never handed over, the ones before it are.
TEST(DecodeRecordStream, HandsOverWholeRecordsInOrder) {
  std::vector<std::string> names;
  // The first two objects fill columns 2 to 23 and 25 to 46. The third opens at 48 and closes at
  // 59, where its missing url is noticed.
  auto failed = decode_record_stream<Endpoint>(
      R"([{"name":"a","url":"u"},{"name":"b","url":"v"},{"name":"c"}])",
      [&](Endpoint&& e) { names.push_back(e.name); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "missing field `url` at line 1 column 59");
  // Records already handed over are not taken back when a later one fails, so a caller that needs
  // all or nothing has to discard them itself.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  names.clear();
  // An empty list is a success with no calls, not an error.
  EXPECT_TRUE(decode_record_stream<Endpoint>("[]", [&](Endpoint&& e) { names.push_back(e.name); }));
  EXPECT_TRUE(names.empty());
}

TEST(DecodeRecordList, ReadsObjectsAndPositionalFormByFieldRules) {
  // The unknown key "extra" appears twice without harm, whereas a repeated known key is an error
  // in record text. Both ends of the int8_t range, -128 and 127, are accepted.
  auto r = decode_list<Endpoint>(R"(
    [
      {"url": "http://h/p", "extra": {"deep": [1, 2]}, "name": "first",
       "param": [{"b": 1, "a": 2, "b": 3}], "schema": {}, "note": null, "status": -128,
       "extra": "repeated unknown keys are skipped too"},
      {"name": "", "url": "u", "param": null, "schema": null, "status": 127},
      ["third", "u3", 5, {"type": "object"}, "n", null]
    ]
  )");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3u);

  const Endpoint& first = (*r)[0];
  EXPECT_EQ(first.name, "first");
  EXPECT_EQ(first.url, "http://h/p");
  ASSERT_TRUE(first.param);
  // Inside a nested value a repeated key is allowed and the last one counts, so b is 3. The keys
  // come out sorted.
  EXPECT_EQ(to_compact(*first.param), R"([{"a":2,"b":3}])");
  ASSERT_TRUE(first.schema);
  EXPECT_EQ(to_compact(*first.schema), "{}");
  EXPECT_FALSE(first.note);
  EXPECT_EQ(first.status, std::optional<int8_t>(-128));

  const Endpoint& second = (*r)[1];
  // An empty string satisfies a required field; only null or absence does not.
  EXPECT_EQ(second.name, "");
  EXPECT_FALSE(second.param);  // null: not set, never a held null
  EXPECT_FALSE(second.schema);
  EXPECT_EQ(second.status, std::optional<int8_t>(127));

  const Endpoint& third = (*r)[2];
  EXPECT_EQ(third.name, "third");
  // With no shape asked for, param takes a bare number just as well as a container.
  EXPECT_EQ(third.param, std::optional<Value>(Value(5u)));
  EXPECT_EQ(to_compact(*third.schema), R"({"type":"object"})");
  EXPECT_EQ(third.note, std::optional<std::string>("n"));
  EXPECT_FALSE(third.status);

  // Space, tab, carriage return and newline are accepted before, inside and after the list.
  auto empty = decode_list<Endpoint>(" \t\r\n[ ]\n");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

// Outer array 1, record object 2: a field value may open levels 3 to 127.
std::string record_with_param(const std::string& param) {
  // The text before the value is 31 characters long, and the column expected in the depth test
  // depends on that length.
  return R"([{"name":"a","url":"u","param":)" + param + "}]";
}

TEST(DecodeRecordList, LimitsNestingOfReadFieldsOnly) {
  // The list and the record use up two levels, which leaves kMaxDepth - 2 for the value of a
  // field.
  constexpr int kFieldLevels = kMaxDepth - 2;
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };

  auto deepest = decode_list<Endpoint>(record_with_param(nested(kFieldLevels)));
  ASSERT_TRUE(deepest) << deepest.error().message;
  auto deepest_text = decode_list<EndpointText>(record_with_param(nested(kFieldLevels)));
  ASSERT_TRUE(deepest_text) << deepest_text.error().message;
  // Nested empty sequences are already in compact form, so the text must come back unchanged.
  EXPECT_EQ((*deepest_text)[0].param, nested(kFieldLevels));

  // One level more than allowed. With 125 levels left for the field, the 126th bracket is the
  // first to fail, and it stands at column 31 + 126 = 157.
  const std::string too_deep = record_with_param(nested(kFieldLevels + 1));
  auto too_deep_value = decode_list<Endpoint>(too_deep);
  auto too_deep_text = decode_list<EndpointText>(too_deep);
  ASSERT_FALSE(too_deep_value);
  ASSERT_FALSE(too_deep_text);
  EXPECT_EQ(too_deep_value.error().message, "recursion limit exceeded at line 1 column 157");
  EXPECT_EQ(too_deep_text.error().message, too_deep_value.error().message);

  auto positional =
      decode_list<Endpoint>(R"([["a","u",)" + nested(kFieldLevels + 1) + ",null,null,null]]");
  ASSERT_FALSE(positional);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves the position open.
  EXPECT_EQ(positional.error().message.rfind("recursion limit exceeded", 0), 0u);

  // The value of an unknown key is checked at any depth, without recursion.
  const std::string deep_unknown =
      R"([{"name":"a","unknown":)" + nested(100'000) + R"(,"url":"u"}])";
  auto skipped = decode_list<Endpoint>(deep_unknown);
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ((*skipped)[0].url, "u");

  // None of the 100,000 brackets is closed, and the error must be the end of the input, not the
  // recursion limit.
  auto unclosed =
      decode_list<Endpoint>(R"([{"name":"a","url":"u","x":)" + std::string(100'000, '['));
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().message.rfind("EOF while parsing a list", 0), 0u);
}

// A text field holds exactly what write_compact writes for the value a Value
// field gets, from text and from a parsed record alike.
TEST(DecodeRecordList, TextFieldsHoldCanonicalText) {
  // Holds numbers in unusual spellings, keys that need escapes and sorting, and
  // 18446744073709551616, which is one more than a 64-bit unsigned integer can hold. For that one
  // the test asks only that the text agrees with the value form.
  const std::string text = R"([
    {"name": "a", "url": "u", "param": [{"b": 1, "a": 2, "b": 3}, 1.50, 1e2, -0, "\u00e9\/"],
     "schema": {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]}},
    {"name": "b", "url": "u", "param": null, "schema": null},
    {"name": "c", "url": "u", "param": "x\ty", "schema": {}},
    {"name": "d", "url": "u", "param": {"\n": 1, "A": 2, "\u0000": 3}},
    ["e", "u", 18446744073709551616, {"z": {"y": 1, "x": [true, false, null]}}, null, null]
  ])";
  auto values = decode_list<Endpoint>(text);
  auto texts = decode_list<EndpointText>(text);
  ASSERT_TRUE(values) << values.error().message;
  ASSERT_TRUE(texts) << texts.error().message;
  ASSERT_EQ(texts->size(), values->size());
  for (size_t i = 0; i < values->size(); ++i) {
    const Endpoint& value = (*values)[i];
    SCOPED_TRACE(value.name);
    // The second record takes a longer way: the list is parsed, its element written as compact
    // text, parsed again and decoded from the tree. It must equal the one read straight from the
    // source text.
    for (const EndpointText& got :
         {(*texts)[i], *decode_record<EndpointText>(*parse(to_compact((*parse(text))[i])))}) {
      EXPECT_EQ(got.name, value.name);
      EXPECT_EQ(got.param, value.param ? to_compact(*value.param) : "");
      EXPECT_EQ(got.schema, value.schema ? to_compact(*value.schema) : "");
    }
  }
  // Here 1.50 loses its zero, 1e2 becomes 100.0, -0 becomes 0, and the repeated b keeps its last
  // value.
  EXPECT_EQ((*texts)[0].param, R"([{"a":2,"b":3},1.5,100.0,0,"é/"])");
}

TEST(DecodeRecord, AppliesSameRulesToParsedValuesWithoutPositions) {
  // The messages match those from text without the line and column, since a parsed value no longer
  // knows where it stood. A wrong length is reported before any element is read, so the case with
  // a number as its name has exactly six elements.
  static constexpr ErrorCase kCases[] = {
      {"{}", "missing field `name`"},
      {R"({"url":"u"})", "missing field `name`"},
      {R"({"name":"a","url":"u","status":300})", "invalid value: integer `300`, expected i8"},
      {R"({"name":"a","url":"u","status":true})", "invalid type: boolean `true`, expected i8"},
      {R"({"name":"a","url":["u"]})", "invalid type: sequence, expected a string"},
      {R"({"name":"a","url":"u","schema":"s"})", "invalid type: string \"s\", expected a map"},
      {"null", "invalid type: null, expected struct Endpoint"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Endpoint"},
      {R"(["a","u"])", "invalid length 2, expected struct Endpoint with 6 elements"},
      {R"(["a","u",1,{},"n",1,2])", "invalid length 7, expected struct Endpoint with 6 elements"},
      {R"([1,"u",1,{},"n",1])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The parse result is used unchecked, so each text in the table has to be valid JSON.
    auto r = decode_record<Endpoint>(*parse(c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    auto as_text = decode_record<EndpointText>(*parse(c.text));
    ASSERT_FALSE(as_text);
    EXPECT_EQ(as_text.error().message, c.message);
    auto as_literals = decode_record<EndpointLiterals>(*parse(c.text));
    ASSERT_FALSE(as_literals);
    EXPECT_EQ(as_literals.error().message, c.message);
  }

  // A parsed value has already collapsed repeated keys: the last one counts.
  auto ok =
      decode_record<Endpoint>(*parse(R"({"name":"a","name":"b","url":"u","x":1,"status":null})"));
  ASSERT_TRUE(ok) << ok.error().message;
  // The same input as record text would fail with a duplicate field error.
  EXPECT_EQ(ok->name, "b");
  EXPECT_FALSE(ok->status);

  auto positional = decode_record<Endpoint>(*parse(R"(["a","u",null,null,null,-1])"));
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->status, std::optional<int8_t>(-1));
}

TEST(DecodeRecord, ReadsUnsignedIntegersOnly) {
  // 1.0 is refused as a type although it is a whole number, while -1 is an integer and fails only
  // by its range.
  static constexpr ErrorCase kCases[] = {
      {R"({"num":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"num":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"num":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"num":null})", "invalid type: null, expected u64"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = decode_record<Page>(*parse(c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // This is 2^64 - 1, the largest value the field can hold, so it must arrive without passing
  // through a double or a signed type.
  auto max = decode_record<Page>(*parse(R"({"num":18446744073709551615})"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->num, 18446744073709551615u);

  auto nested = decode_record<Listing>(*parse(R"({"page":{"num":3}})"));
  ASSERT_TRUE(nested) << nested.error().message;
  EXPECT_EQ(nested->page.num, 3u);
  // An empty sequence is taken as the positional form of Page with 0 of its 1 elements, so the
  // length is wrong and not the type.
  auto bad_nested = decode_record<Listing>(*parse(R"({"page":[]})"));
  ASSERT_FALSE(bad_nested);
  EXPECT_EQ(bad_nested.error().message, "invalid length 0, expected struct Page with 1 elements");
  // From text, a nested record's message is placed after its value.
  auto nested_list = decode_list<Listing>(R"([{"page":{"num":-1}},{"page":[7]}])");
  // The -1 ends at column 18, but the nested record closes at 19 and that is where the message
  // points. Reading stops there, so the second record plays no part.
  ASSERT_FALSE(nested_list);
  EXPECT_EQ(nested_list.error().message,
            "invalid value: integer `-1`, expected u64 at line 1 column 19");
  // From the outside in, the brackets are the list, a positional Listing and a positional Page.
  auto positional_nested = decode_list<Listing>(R"([[[7]]])");
  ASSERT_TRUE(positional_nested) << positional_nested.error().message;
  EXPECT_EQ((*positional_nested)[0].page.num, 7u);
}

}  // namespace
}  // namespace veltrane::json
