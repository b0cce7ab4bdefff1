// The in-memory catalogue against the JSON reader: whatever a store file
// holds, loading it (block by block, reusing a previous state, or as a
// whole) gives what the reader gives for the whole file.
#include "store/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "json/record.h"
#include "store/record_block.h"
#include "support/pretty_json.h"
#include "support/record_stream.h"
#include "tools/mcp_tools.h"

namespace veltrane::store {
namespace {

// A test entry: every text of the record, so that an entry shows how the
// record was read.
void render_test_entry(const ApiText& text, std::string& out, std::string&) {
  for (const std::string& field : text.texts) {
    out += field;
    out += '|';
  }
}

const EntryRenderer test_entry{render_test_entry, [](std::string_view) {}};

// `base` with `api` stored: with_records of that one record.
Result<Snapshot> with_record(const Snapshot& base, const Api& api) {
  return with_records(base, std::span<const Api>(&api, 1), test_entry);
}

// The entry of a record decoded as a value.
std::string entry_of(const Api& api) {
  ApiText text;
  to_text(api, text);
  std::string entry, warning;
  render_test_entry(text, entry, warning);
  return entry;
}

Bytes bytes_of(std::string_view text) {
  Bytes bytes;
  bytes.append(text);
  return bytes;
}

std::string joined(std::span<const std::string_view> runs) {
  std::string all;
  for (std::string_view run : runs) all += run;
  return all;
}

// What the reader makes of `text`: the records (the last of a repeated name
// in the place of the first), or its error message.
struct Expected {
  std::vector<Api> records;
  std::string error;
};

Expected read_whole(std::string_view text) {
  Expected expected;
  if (!json::is_valid_utf8(text)) {
    expected.error = "stream did not contain valid UTF-8";
    return expected;
  }
  auto decoded = test::decode_record_stream<Api>(text, [&](Api&& api) {
    for (Api& known : expected.records) {
      if (known.name == api.name) {
        known = std::move(api);
        return;
      }
    }
    expected.records.push_back(std::move(api));
  });
  if (!decoded) expected.error = decoded.error().message;
  return expected;
}

// The store file text of `records`, each added in turn.
std::string layout_from(const std::vector<Api>& records) {
  auto empty = load(bytes_of("[]"), nullptr, test_entry);
  EXPECT_TRUE(empty.ok());
  Snapshot c = *empty;
  for (const Api& api : records) {
    auto next = with_record(c, api);
    EXPECT_TRUE(next.ok());
    c = *next;
  }
  return joined(c.text_runs());
}

// The store file text of `records` as written from their values, field by
// field: what every way of storing a record must give.
std::string reference_layout(const std::vector<Api>& records) {
  if (records.empty()) return "[]";
  std::string text = "[";
  for (const Api& api : records) {
    text += text.size() > 1 ? ",\n  {" : "\n  {";
    bool first = true;
    auto member = [&](std::string_view key, const json::Value& value) {
      text += first ? "\n    " : ",\n    ";
      first = false;
      json::write_string(text, key);
      text += ": ";
      test::write_pretty(text, value, 2);
    };
    auto optional = [](const auto& field) { return field ? json::Value(*field) : json::Value(); };
    member("name", api.name);
    member("description", api.description);
    member("url", api.url);
    member("summary", api.summary);
    member("method", api.method);
    member("requestParam", optional(api.request_param));
    member("schema", optional(api.schema));
    member("createTime", optional(api.create_time));
    member("updateTime", optional(api.update_time));
    member("status", api.status ? json::Value(int64_t{*api.status}) : json::Value());
    text += "\n  }";
  }
  return text + "\n]";
}

// Checks `loaded` against the reader's view of `text`.
void expect_same(const Result<Snapshot>& loaded, std::string_view text) {
  Expected expected = read_whole(text);
  if (!expected.error.empty()) {
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, expected.error);
    return;
  }
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_EQ(loaded->size(), expected.records.size());
  std::string entries;
  std::vector<Api> listed = loaded->query("", 0, expected.records.size());
  ASSERT_EQ(listed.size(), expected.records.size());
  for (size_t i = 0; i < expected.records.size(); ++i) {
    const Api& api = expected.records[i];
    EXPECT_EQ(to_value(listed[i]), to_value(api));
    auto found = loaded->get(api.name, true);
    ASSERT_TRUE(found.has_value()) << api.name;
    EXPECT_EQ(to_value(*found), to_value(api));
    entries += (i ? "," : "") + entry_of(api);
  }
  EXPECT_EQ(joined(loaded->entry_runs()), entries);
  // The text saved next: the records in the store's own layout.
  EXPECT_EQ(joined(loaded->text_runs()), reference_layout(expected.records));
}

// A store file in the server's own layout, of records given as JSON.
std::string layout_of(const std::vector<std::string>& records) {
  std::vector<Api> apis;
  for (const std::string& record : records) {
    auto api = json::decode_record<Api>(*json::parse(record));
    EXPECT_TRUE(api.ok()) << record;
    if (api) apis.push_back(std::move(*api));
  }
  return layout_from(apis);
}

const std::vector<std::string> kRecords = {
    R"({"name":"a","description":"d","url":"u","summary":"s","method":"GET"})",
    R"({"name":"b\"q","description":"tab\t\\ ü","url":"u","summary":"","method":"POST","status":-7,)"
    R"("createTime":"c","requestParam":[{"name":"q","position":"url"},{}],)"
    R"("schema":{"type":"object","properties":{"z":{"type":"string"},"a":{}}}})",
    R"({"name":"c","description":"","url":"","summary":"x","method":"","requestParam":"t",)"
    R"("schema":{},"updateTime":"","status":127})",
    R"({"name":"deep","description":"d","url":"u","summary":"s","method":"GET",)"
    R"("requestParam":[[[1.5,1e16,-0.0,[]]],{"k":[{"m":null}]}]})",
    R"({"name":"e","description":"},\n  {\n","url":"u","summary":"s","method":"GET"})",
};

// Records in the forms a store file may hold them that its own writer never
// writes: each reads as the values the reader makes of it.
const std::vector<std::string> kForms = {
    R"({"method":"GET","summary":"s","url":"u","description":"d","name":"reversed"})",
    R"({"schema":{"type":"object","properties":{"b":{"type":"string","description":"x"},)"
    R"("a":{"enum":[3,1],"b":{}}},"required":["b"]},"name":"nested","description":"d",)"
    R"("url":"u","summary":"s","method":"GET"})",
    R"({"name":"repeated keys","description":"d","url":"u","summary":"s","method":"GET",)"
    R"("schema":{"b":1,"a":{"y":1,"x":2,"y":3},"b":[2]},"requestParam":{"k":1,"k":2}})",
    R"(["positional","d","u","s","GET",[1,{"b":2,"a":1}],{"type":"object"},"c","u",-1])",
    R"(["positional nulls","d","u","s","GET",null,null,null,null,null])",
    R"({"name":"numbers","description":"d","url":"u","summary":"s","method":"GET",)"
    R"("requestParam":[1E3,1.50,-0,-0.0,0.0000001,1e-400,12345678901234567890,)"
    R"(-9223372036854775809,100000000000000000000.0,1.0e2,0.1,123456789012345678,5e-324]})",
    R"({"name":"esc\u0041\/\ud83d\ude00 é","description":"\b\f\n\r\t\u0001\u001f\"\\\u007f",)"
    R"("url":"\u00e9","summary":"s","method":"GET","schema":{"\u0074ype":"object","k\n":1,)"
    R"("\"":{"\\":2}}})",
    R"({"extra":[{"x":"},\n  {"}],"name":"unknown keys","description":"d","url":"u",)"
    R"("summary":"s","method":"GET","more":null,"name2":{}})",
    R"({"name":"optional fields","description":"d","url":"u","summary":"s","method":"GET",)"
    R"("createTime":null,"updateTime":"t","status":null,"requestParam":"str"})",
    R"({"name":"untyped","description":"d","url":"u","summary":"s","method":"GET",)"
    R"("schema":{"u":1,"tz":2,"t\n":3,"a":4,"typ":5,"typez":6,"properties":{"type":"x"}}})",
    R"({"name":"untyped empty","description":"d","url":"u","summary":"s","method":"GET",)"
    R"("schema":{}})",
    R"({"name":"wrong type","description":"d","url":"u","summary":"s","method":"GET",)"
    R"("schema":{"type":"string","required":[1]}})",
    R"({"name":"wrong required","description":"d","url":"u","summary":"s","method":"GET",)"
    R"("schema":{"required":["a",1]}})",
    R"({"name":"required string","description":"d","url":"u","summary":"s","method":"GET",)"
    R"("schema":{"required":"a","type":"object"}})",
    R"({"name":"wrong properties","description":"d","url":"u","summary":"s","method":"GET",)"
    R"("schema":{"properties":[],"type":"object"}})",
    R"({"name":"reversed","description":"again","url":"u","summary":"s","method":"GET"})",
};

// The tool-list entry of a record as rendered from its value: the schema
// written with "type":"object" added when it has none, or {"type":"object"}
// for a schema that clients refuse (whose fault `fault` tells).
std::string reference_entry(const Api& api, std::optional<std::string>& fault) {
  fault.reset();
  std::string entry = R"({"name":)";
  json::write_string(entry, api.name);
  entry += R"(,"description":)";
  json::write_string(entry, api.description);
  entry += R"(,"inputSchema":)";
  if (api.schema) {
    const json::Value& schema = *api.schema;
    if (auto it = schema.find("type"); it != schema.end() && *it != "object") {
      fault = "schema `type` must be \"object\"";
    } else if (auto props = schema.find("properties");
               props != schema.end() && !props->is_object()) {
      fault = "schema `properties` must be an object";
    } else if (auto req = schema.find("required"); req != schema.end()) {
      bool strings = req->is_array();
      for (const json::Value& element : *req) strings = strings && element.is_string();
      if (!strings) fault = "schema `required` must be an array of strings";
    }
  }
  if (!api.schema || fault) {
    entry += R"({"type":"object"})";
  } else if (api.schema->contains("type")) {
    json::write_compact(entry, *api.schema);
  } else {
    json::Value listed = *api.schema;
    listed["type"] = "object";
    json::write_compact(entry, listed);
  }
  return entry + "}";
}

// `records` (JSON texts without whitespace) laid out as a store file in
// several ways: compact; pretty as the store lays out records, but with
// their own keys and forms; the store's own layout in every other block.
std::vector<std::string> layouts_of(const std::vector<std::string>& records) {
  std::string compact = "[";
  std::string pretty = "[\n  ";
  std::string mixed = "[\n  ";
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& record = records[i];
    std::string block;
    json::write_pretty_compact(block, record, 1);
    if (i > 0) {
      compact += ',';
      pretty += ",\n  ";
      mixed += ",\n  ";
    }
    compact += record;
    pretty += block;
    if (i % 2 == 0) {
      const std::string own = layout_of({record});
      mixed += own.substr(4, own.size() - 6);  // the block without "[\n  " and "\n]"
    } else {
      mixed += block;
    }
  }
  return {compact + "]", pretty + "\n]", mixed + "\n]"};
}

TEST(SnapshotTest, RecordsInOtherFormsLoadAsTheirValues) {
  const Expected expected = read_whole("[" + kForms[0] + "]");
  ASSERT_TRUE(expected.error.empty()) << expected.error;
  std::vector<std::string> forms = kForms;
  // Enough records for the blocks to be shared among threads.
  for (int i = 0; i < 3000; ++i) {
    std::string record = kForms[static_cast<size_t>(i) % kForms.size()];
    const size_t name = record.find(R"("name":")");
    if (name != std::string::npos) record.insert(name + 8, "copy " + std::to_string(i) + " ");
    forms.push_back(record);
  }
  const auto first = load(bytes_of(layout_of(kRecords)), nullptr, test_entry);
  ASSERT_TRUE(first.ok());
  for (const std::vector<std::string>& records : {kForms, forms}) {
    for (const std::string& text : layouts_of(records)) {
      SCOPED_TRACE(text.substr(0, 300));
      expect_same(load(bytes_of(text), nullptr, test_entry), text);
      expect_same(load(bytes_of(text), &*first, test_entry), text);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The tool list's entries rendered from the texts of the records are those
// rendered from their values, faults and all; the warnings of the records
// listed otherwise come once each, in file order, also from a file large
// enough to be read by several threads.
TEST(SnapshotTest, ToolListEntriesAreThoseOfTheRecordsValues) {
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.insert(many.end(), kForms.begin(), kForms.end());
  std::vector<std::string> texts = layouts_of(kForms);
  for (const std::string& text : layouts_of(many)) texts.push_back(text);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 300));
    const Expected expected = read_whole(text);
    ASSERT_TRUE(expected.error.empty()) << expected.error;
    std::vector<std::string> warnings;
    const EntryRenderer renderer{mcp_tools::render_entry, [&warnings](std::string_view warning) {
                                   warnings.emplace_back(warning);
                                 }};
    auto loaded = load(bytes_of(text), nullptr, renderer);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    std::string entries;
    for (const Api& api : expected.records) {
      std::optional<std::string> fault;
      if (!entries.empty()) entries += ',';
      entries += reference_entry(api, fault);
      EXPECT_EQ(mcp_tools::record_fault(api), fault) << api.name;
      if (api.schema) {
        EXPECT_EQ(mcp_tools::schema_fault(*api.schema), fault) << api.name;
      }
    }
    EXPECT_EQ(joined(loaded->entry_runs()), entries);
    // Every record read warns, a repeated name's first one too.
    std::vector<std::string> expected_warnings;
    auto read = test::decode_record_stream<Api>(text, [&](Api&& api) {
      if (auto warning = mcp_tools::listing_warning(api)) expected_warnings.push_back(*warning);
    });
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(warnings, expected_warnings);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SnapshotTest, AnyFileLoadsAsTheReaderReadsIt) {
  const std::string layout = layout_of(kRecords);
  ASSERT_GT(layout.size(), 100u);
  const std::vector<std::string> pieces = {
      "\n  },\n  {\n", "},\n  {\n", ",", "\n", "]", "\"", "{", "\\", "\xff", " "};
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text = layout;
    // One to three edits: a byte removed, or a piece inserted, somewhere.
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      size_t at = random() % text.size();
      if (random() % 2 == 0) {
        text.erase(at, 1);
      } else {
        text.insert(at, pieces[random() % pieces.size()]);
      }
    }
    SCOPED_TRACE(text);
    expect_same(load(bytes_of(text), nullptr, test_entry), text);
    if (::testing::Test::HasFailure()) return;
  }
}

// A list of a few MiB in a layout other than the store's is shared among
// threads, each starting at a record it finds in its share of the bytes:
// wherever the shares begin, amid records that hold whole records, braces
// in strings or positional records, and wherever an error stands, the file
// loads as the reader reads it.
TEST(SnapshotTest, ListsInAnyLayoutLoadAsTheReaderReadsThem) {
  const std::string padding(2000, 'p');
  auto plain = [&](int i) {
    return R"({"name": "r)" + std::to_string(i) + R"(", "description": ")" + padding +
           R"(", "url": "u", "summary": "s", "method": "GET"})";
  };
  // A record holding whole records and braces in its strings.
  auto nesting = [&](int i) {
    return R"({"summary": "{\"name\": \"x\"} {", "requestParam": [{"name": "n", "description": "d", )"
           R"("url": "u", "summary": "s", "method": "GET"}, {"name": "m", "description": "{", )"
           R"("url": "u", "summary": "s", "method": "GET"}], "name": "n)" +
           std::to_string(i) + R"(", "description": ")" + padding +
           R"(", "url": "u", "method": "GET", "schema": {"type": "object"}})";
  };
  auto positional = [&](int i) {
    return R"(["p)" + std::to_string(i) + R"(", ")" + padding +
           R"(", "u", "s", "GET", [1], null, null, null, 3])";
  };
  auto list = [](int count, auto&& record_of) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += (i ? ", " : "") + record_of(i);
    return text + "]";
  };
  constexpr int kCount = 1200;  // about 2.5 MB
  std::vector<std::string> texts = {
      list(kCount, plain),
      list(kCount, nesting),
      list(kCount, [&](int i) { return i % 2 ? nesting(i) : plain(i); }),
      list(kCount, [&](int i) { return i < kCount / 3 ? plain(i) : positional(i); }),
      // One record as large as the rest together, holding whole records.
      "[" + plain(0) + ", " +
          R"({"name": "big", "description": "d", "url": "u", "summary": "s", )"
          R"("method": "GET", "requestParam": )" +
          list(kCount, plain) + "}, " + plain(1) + "]",
  };
  // Errors late in the file, where a second thread reads.
  const std::string good = list(kCount, plain);
  texts.push_back(good.substr(0, good.size() - 1) + R"(, {"name": "late"}])");
  texts.push_back(good.substr(0, good.size() - 1) + ", ]");
  texts.push_back(good + " x");
  texts.push_back(good.substr(0, good.size() - 100));
  texts.push_back(good.substr(0, good.size() / 2 + 10) + "\xff" +
                  good.substr(good.size() / 2 + 10));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200) + " ... " + text.substr(text.size() - 100));
    expect_same(load(bytes_of(text), nullptr, test_entry), text);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SnapshotTest, LargeFilesInAnyLayoutLoadAsTheirRecords) {
  // Enough records for a first load to be shared among threads.
  constexpr int kCount = 9000;
  const auto method_of = [](int i) { return i % 3 == 0 ? "GET" : "POST"; };
  const auto name_of = [](int i) {
    std::string name = "r";
    name += std::to_string(i);
    return name;
  };
  std::string compact = "[";
  std::string entries;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = name_of(i);
    if (i > 0) {
      compact += ',';
      entries += ',';
    }
    compact += R"({"name":")" + name + R"(","description":"d","url":"u","summary":"s","method":")" +
               method_of(i) + R"("})";
    entries += entry_of(*json::decode_record<Api>(*json::parse(
        R"({"name":")" + name + R"(","description":"d","url":"u","summary":"s","method":")" +
        method_of(i) + R"("})")));
  }
  compact += ']';
  auto from_compact = load(bytes_of(compact), nullptr, test_entry);
  ASSERT_TRUE(from_compact.ok()) << from_compact.error().message;
  const std::string layout = joined(from_compact->text_runs());
  // Every third block laid out otherwise: the others are taken as they stand.
  std::string mixed = layout;
  for (size_t at = 0; (at = mixed.find(R"("method": "GET")", at)) != std::string::npos; at += 2) {
    mixed.insert(at + 9, " ");
  }
  for (const std::string& text : {layout, mixed, compact}) {
    SCOPED_TRACE(text.substr(0, 200));
    auto loaded = load(bytes_of(text), nullptr, test_entry);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->size(), static_cast<uint64_t>(kCount));
    EXPECT_EQ(joined(loaded->text_runs()), layout);
    EXPECT_EQ(joined(loaded->entry_runs()), entries);
    for (int i : {0, 1, 2, kCount / 2 - 1, kCount / 2, kCount / 2 + 1, kCount - 1}) {
      auto api = loaded->get(name_of(i), true);
      ASSERT_TRUE(api.has_value()) << i;
      EXPECT_EQ(api->method, method_of(i));
    }
  }
}

TEST(SnapshotTest, ReloadKeepsWhatItCanAndReadsTheRest) {
  const std::string layout = layout_of(kRecords);
  auto first = load(bytes_of(layout), nullptr, test_entry);
  ASSERT_TRUE(first.ok());
  expect_same(first, layout);
  // Another process's changes: records replaced, removed, added, moved.
  const std::string replaced =
      layout_of({kRecords[0], kRecords[1],
                 R"({"name":"c","description":"new","url":"","summary":"x","method":""})",
                 kRecords[3], kRecords[4]});
  const std::string removed = layout_of({kRecords[0], kRecords[2], kRecords[4]});
  const std::string added =
      layout_of({kRecords[0], kRecords[1], kRecords[2], kRecords[3], kRecords[4],
                 R"({"name":"f","description":"d","url":"u","summary":"s","method":"GET"})"});
  const std::string moved =
      layout_of({kRecords[4], kRecords[3], kRecords[2], kRecords[1], kRecords[0]});
  const std::string repeated = layout + layout.substr(1);  // not a store layout at all
  for (const std::string& text : {replaced, removed, added, moved, repeated, std::string("[]")}) {
    SCOPED_TRACE(text);
    expect_same(load(bytes_of(text), &*first, test_entry), text);
  }
}

TEST(SnapshotTest, ChangesKeepTheTextAndTheEntriesInStep) {
  auto loaded = load(bytes_of(layout_of(kRecords)), nullptr, test_entry);
  ASSERT_TRUE(loaded.ok());
  Snapshot c = *loaded;
  std::mt19937 random(11);
  // Enough changes for the catalogue to move into fresh buffers now and then.
  for (int round = 0; round < 400; ++round) {
    std::string name = std::string(1, static_cast<char>('a' + random() % 8));
    if (random() % 3 == 0) {
      c = without_record(c, name);
    } else {
      json::Value record = {{"name", name},
                            {"description", std::to_string(round)},
                            {"url", "u"},
                            {"summary", "s"},
                            {"method", "GET"}};
      auto api = json::decode_record<Api>(record);
      ASSERT_TRUE(api.ok());
      auto next = with_record(c, *api);
      ASSERT_TRUE(next.ok());
      c = *next;
    }
    if (round % 10 == 9) {
      // Several records in one change, a name among them twice: as if
      // stored one by one.
      std::vector<Api> batch;
      for (const char* name : {"b", "x", "b", "g"}) {
        json::Value record = {{"name", name},
                              {"description", std::string(name) + std::to_string(round)},
                              {"url", "u"},
                              {"summary", "s"},
                              {"method", "POST"}};
        batch.push_back(*json::decode_record<Api>(record));
      }
      Snapshot one_by_one = c;
      for (const Api& api : batch) one_by_one = *with_record(one_by_one, api);
      auto together = with_records(c, batch, test_entry);
      ASSERT_TRUE(together.ok());
      EXPECT_EQ(joined(together->text_runs()), joined(one_by_one.text_runs()));
      EXPECT_EQ(joined(together->entry_runs()), joined(one_by_one.entry_runs()));
      c = *together;
    }
    std::string text = joined(c.text_runs());
    SCOPED_TRACE(text);
    expect_same(Result<Snapshot>(c), text);
    // Leaving records out of the entries, wherever they stand in the runs.
    const std::vector<std::string_view> left_out = {"a", "c", "h", "zz"};
    std::string kept;
    for (const Api& api : c.query("", 0, c.size())) {
      if (std::find(left_out.begin(), left_out.end(), api.name) != left_out.end()) continue;
      if (!kept.empty()) kept += ',';
      kept += entry_of(api);
    }
    EXPECT_EQ(joined(c.entry_runs_without(left_out)), kept);
    if (::testing::Test::HasFailure()) return;
  }
}

// A renderer that renders nothing for the records whose method is "HIDE":
// the tool list leaves them out, however the runs of entries lie.
void render_unless_hidden(const ApiText& text, std::string& out, std::string& warning) {
  if (text.of<&Api::method>() != R"("HIDE")") render_test_entry(text, out, warning);
}
const EntryRenderer hiding_entry{render_unless_hidden, [](std::string_view) {}};

// The entries of the records of `c` that are not hidden, joined by ','.
std::string visible_entries(const Snapshot& c, std::span<const std::string_view> left_out = {}) {
  std::string kept;
  for (const Api& api : c.query("", 0, c.size())) {
    if (api.method == "HIDE" ||
        std::find(left_out.begin(), left_out.end(), api.name) != left_out.end()) {
      continue;
    }
    if (!kept.empty()) kept += ',';
    kept += entry_of(api);
  }
  return kept;
}

TEST(SnapshotTest, RecordsWithoutAnEntryAreLeftOutOfTheJoinedEntries) {
  auto name_of = [](int i) { return std::string("r").append(std::to_string(i)); };
  auto record = [](const std::string& name, bool hidden) {
    return *json::decode_record<Api>(json::Value{{"name", name},
                                                 {"description", "d"},
                                                 {"url", "u"},
                                                 {"summary", "s"},
                                                 {"method", hidden ? "HIDE" : "GET"}});
  };
  // A first load shared among threads, hidden records at its ends and in runs.
  std::vector<Api> records;
  for (int i = 0; i < 9000; ++i) records.push_back(record(name_of(i), i % 7 < 3));
  std::string compact = "[";
  for (const Api& api : records) {
    if (compact.size() > 1) compact += ',';
    json::write_compact(compact, to_value(api));
  }
  compact += ']';
  auto loaded = load(bytes_of(compact), nullptr, hiding_entry);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(joined(loaded->entry_runs()), visible_entries(*loaded));
  // A reload that keeps the entries it can, and changes that follow.
  auto reloaded = load(bytes_of(joined(loaded->text_runs())), &*loaded, hiding_entry);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(joined(reloaded->entry_runs()), visible_entries(*reloaded));
  auto small =
      load(bytes_of(layout_from({records.begin(), records.begin() + 12})), nullptr, hiding_entry);
  ASSERT_TRUE(small.ok());
  Snapshot c = *small;
  std::mt19937 random(5);
  const std::vector<std::string_view> left_out = {"r0", "r3", "r8", "r10"};
  for (int round = 0; round < 200; ++round) {
    const std::string name = name_of(static_cast<int>(random() % 12));
    if (random() % 4 == 0) {
      c = without_record(c, name);
    } else {
      c = *with_records(c, std::vector<Api>{record(name, random() % 2 == 0)}, hiding_entry);
    }
    ASSERT_EQ(joined(c.entry_runs()), visible_entries(c)) << round;
    ASSERT_EQ(joined(c.entry_runs_without(left_out)), visible_entries(c, left_out)) << round;
  }
}

// A record shown on its own is its block of the store file, moved out to the
// top level, and reads back as the same record.
TEST(SnapshotTest, RecordTextIsTheFileLayoutOfOneRecord) {
  for (const std::string& record : kRecords) {
    SCOPED_TRACE(record);
    auto api = json::decode_record<Api>(*json::parse(record));
    ASSERT_TRUE(api.ok());
    const std::string text = record_text(*api);
    std::string indented = "  ";
    for (char ch : text) {
      indented += ch;
      if (ch == '\n') indented += "  ";
    }
    EXPECT_EQ("[\n" + indented + "\n]", layout_from({*api}));
    auto back = json::parse(text);
    ASSERT_TRUE(back.ok());
    auto decoded = json::decode_record<Api>(*back);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(to_value(*decoded), to_value(*api));
  }
}

}  // namespace
}  // namespace veltrane::store
