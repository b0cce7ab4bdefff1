// Typed records (the store's Api record and the management tools' argument
// records) decoded from JSON text, with positions in the messages, or from an
// already parsed Value, without.
//
// A record type R lists its fields in declared order:
//   static constexpr auto kLayout = json::make_layout<R>("R",
//       json::field<&R::name>("name"),
//       json::field<&R::schema, json::Shape::kObject>("schema"));
// The member's type gives the field's rule and the expected type named in
// messages: std::string ("a string", required); std::optional<std::string>
// ("a string", or null); uint64_t ("u64": an integer 0..2^64-1, required);
// std::optional<int8_t> ("i8": -128..127, or null); std::optional<Value>
// (any value, or "a map" with Shape::kObject; or null); another record type
// (required, decoded by its own layout, its message passed on). Null leaves
// an optional field unset. A layout's entry may also be made by hand (a
// FieldInfo and a read function), e.g. to read a value as text:
// RecordReader::read_text takes a nested value as its canonical compact
// text, and read_literal a string as the writer writes it, without building
// a Value.
//
// Rules: a record is a JSON object (keys in any order, compared exactly;
// unknown keys skipped whatever their value; a field's key twice is
// "duplicate field `X`") or the positional form, an array of exactly N values
// in declared order ("invalid length K, expected struct R with N elements"
// otherwise). After an object, the first required field missing in declared
// order is "missing field `X`". Anything else is "invalid type: <what>,
// expected struct R". A value of the wrong type is "invalid type: <what>,
// expected <type>", an integer out of range "invalid value: ...", where
// <what> is `string "x"`, "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "sequence" or "map". Reading text, a record's
// values nest at most kMaxDepth deep counting the enclosing array and the
// record's own object; skipped values are not limited (and never recurse).
// Thread-safe (no shared state); never throws but std::bad_alloc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "json/json.h"

namespace veltrane::json {

namespace detail {
class TextReader;
class CanonicalSink;
}  // namespace detail

// What a field holding a nested value takes besides null.
enum class Shape : uint8_t { kAny, kObject };

// A field's key and whether a record must have it.
struct FieldInfo {
  std::string_view name;
  bool required;
};

// Reads one record's fields from JSON text (under a cursor) or from a Value.
// decode_record and the decoders below drive it; a field's entry in a
// layout reads the field's value with one of the read functions. Each read
// function returns false after recording the error, which error() then gives
// (with its position when reading text).
class RecordReader {
 public:
  // Reads records at the cursor of `text`, which must outlive the reader.
  explicit RecordReader(detail::TextReader* text);
  // Reads the record `value`, which must outlive the reader.
  explicit RecordReader(const Value& value);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Starts a record named `record_name` with `fields` in declared order (at
  // most 64; the table must outlive the record).
  void begin(std::string_view record_name, std::span<const FieldInfo> fields);
  // Moves to the value of the next field that the record holds and sets
  // `index` to the field's place in the table. False at the end of the
  // record, after its checks, or on an error; ok() tells which.
  bool next_field(size_t& index);
  bool ok() const { return !failed_; }
  const std::string& error() const;

  // The current field's value by the rules above.
  bool read(std::string& out);
  bool read(std::optional<std::string>& out);
  bool read(uint64_t& out);
  bool read(std::optional<int8_t>& out);
  bool read(std::optional<Value>& out, Shape shape);
  bool read(Value& out);
  // A nested value (any, or an object with Shape::kObject) as its canonical
  // compact text, the text write_canonical writes; empty for null.
  bool read_text(std::string& out, Shape shape);
  // A string as its literal (write_string: quotes and escapes included);
  // with `null_allowed`, empty for null.
  bool read_literal(std::string& out, bool null_allowed);
  // Records `message` as the error of the current field; returns false.
  bool fail(std::string message);

 private:
  enum class Form : uint8_t { kStart, kObject, kPositional, kDone };

  bool next_text_field(size_t& index);
  bool next_text_member(bool more, size_t& index);
  bool next_text_element(bool more, size_t& index);
  bool next_value_field(size_t& index);
  bool finish_object();
  bool finish_positional(size_t count);
  size_t index_of(std::string_view key);
  bool null_ahead();
  // For an optional field: the current value as current() gives it, or,
  // for a JSON null (read without a Value from text), `out` reset and
  // `value` null. False on an error.
  template <class T>
  bool current_or_reset(std::optional<T>& out, Value& holder, const Value*& value);
  // The current field's value: read from the text into `holder`, or the
  // record's own member; null after an error.
  const Value* current(Value& holder);
  bool fail_type(const Value& got, std::string_view expected);

  detail::TextReader* text_ = nullptr;
  std::unique_ptr<detail::CanonicalSink> canonical_;  // for text fields, made at first use
  std::string key_scratch_;
  const Value* record_value_ = nullptr;
  const Value* current_ = nullptr;  // the field's value, reading a Value
  Value::object_t::const_iterator member_;

  std::string_view record_name_;
  std::span<const FieldInfo> fields_;
  Form form_ = Form::kStart;
  uint64_t seen_ = 0;
  size_t count_ = 0;
  // index_of's first tries: the field found at each of the first members'
  // places in the record before (the declared order at first).
  static constexpr size_t kGuesses = 64;
  std::array<uint8_t, kGuesses> guess_{};
  size_t place_ = 0;  // of the next member in the record
  bool failed_ = false;
  std::string error_;  // reading a Value (text errors live in the cursor)
};

template <class R>
using FieldRead = bool (*)(R& record, RecordReader& in);

// One entry of a layout, made by field() or by hand.
template <class R>
struct FieldDef {
  FieldInfo info;
  FieldRead<R> read;
};

template <class R, size_t N>
struct Layout {
  static_assert(N <= 64, "a record has at most 64 fields");
  std::string_view name;  // "expected struct <name>"
  std::array<FieldInfo, N> fields;
  std::array<FieldRead<R>, N> readers;
};

template <class R, class... Defs>
constexpr Layout<R, sizeof...(Defs)> make_layout(std::string_view name, Defs... defs) {
  return {name, {defs.info...}, {defs.read...}};
}

template <class R>
Result<R> decode_record(const Value& v);

namespace detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};
template <auto kMember>
using RecordOf = typename MemberOf<decltype(kMember)>::Record;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
concept Record = requires {
  T::kLayout;
};

template <auto kMember, Shape kShape>
bool read_member(RecordOf<kMember>& record, RecordReader& in) {
  using T = typename MemberOf<decltype(kMember)>::Type;
  T& target = record.*kMember;
  if constexpr (Record<T>) {
    Value value;
    if (!in.read(value)) return false;
    auto nested = decode_record<T>(value);
    if (!nested) return in.fail(std::move(nested).error().message);
    target = std::move(*nested);
    return true;
  } else if constexpr (std::is_same_v<T, std::optional<Value>>) {
    return in.read(target, kShape);
  } else {
    static_assert(kShape == Shape::kAny, "a shape applies to nested values only");
    return in.read(target);
  }
}

// Reads the record under `in` into `record` by `layout`.
template <class R, size_t N>
bool read_fields(const Layout<R, N>& layout, R& record, RecordReader& in) {
  in.begin(layout.name, layout.fields);
  size_t index;
  while (in.next_field(index)) {
    if (!layout.readers[index](record, in)) return false;
  }
  return in.ok();
}

// Reads a text holding one JSON array of records: next() moves to each
// record in turn and record() reads it.
class RecordListReader {
 public:
  RecordListReader();
  ~RecordListReader();

  // Starts over at the beginning of `text`, which must outlive the reading.
  void start(std::string_view text);
  // Starts over at text[at], the first byte of a record inside the array,
  // as if the records before it had been read.
  void start_at(std::string_view text, size_t at);
  // True when a record follows; false at the end of the array (with nothing
  // but whitespace after it) or on an error (then ok() is false).
  bool next();
  // The cursor: after next() returned true, the first byte of the record.
  size_t pos() const;
  RecordReader& record() { return record_; }
  bool ok() const { return !failed_; }
  const std::string& error() const;

 private:
  std::unique_ptr<TextReader> text_;
  RecordReader record_;
  bool started_ = false;
  bool at_record_ = false;  // start_at: the cursor is on a record already
  bool at_end_ = false;
  bool failed_ = false;
};

// Reads texts that each hold one record (whitespace around it allowed).
class RecordTextReader {
 public:
  RecordTextReader();
  ~RecordTextReader();

  // Moves to the start of `text`, which must outlive the reading.
  void start(std::string_view text);
  RecordReader& record() { return record_; }
  // After the record: true when nothing but whitespace follows it.
  bool finish();
  const std::string& error() const;

 private:
  std::unique_ptr<TextReader> text_;
  RecordReader record_;
};

}  // namespace detail

// A field read by the rule of its member's type (see above).
template <auto kMember, Shape kShape = Shape::kAny>
constexpr FieldDef<detail::RecordOf<kMember>> field(std::string_view name) {
  using T = typename detail::MemberOf<decltype(kMember)>::Type;
  return {{name, !detail::kIsOptional<T>}, &detail::read_member<kMember, kShape>};
}

// Decodes one record from a parsed value (messages without positions).
template <class R>
Result<R> decode_record(const Value& v) {
  R record{};
  RecordReader in(v);
  if (!detail::read_fields(R::kLayout, record, in)) return make_error(in.error());
  return record;
}

namespace detail {

// Empties `record` before a read: by R's clear() when it has one, which
// keeps the memory of its fields (so that a record read after another
// allocates nothing its fields had room for), else by assigning R{}.
template <class R>
void clear_record(R& record) {
  if constexpr (requires { record.clear(); }) {
    record.clear();
  } else {
    record = R{};
  }
}

}  // namespace detail

// Decodes records from texts that each hold exactly one record (JSON
// whitespace around it allowed; the same rules and messages as a record in
// a list, positions counted in that text), one text after another, into
// one record object. One decoder per thread.
template <class R>
class RecordDecoder {
 public:
  // Reads the record of `text` into `record` (cleared first). On error,
  // error() holds the message and `record` is partly filled.
  bool decode(std::string_view text, R& record) {
    detail::clear_record(record);
    reader_.start(text);
    return detail::read_fields(R::kLayout, record, reader_.record()) && reader_.finish();
  }
  const std::string& error() const { return reader_.error(); }

 private:
  detail::RecordTextReader reader_;
};

// Reads the records of a text holding one JSON array of records, each into
// a record object as RecordDecoder does: from the array's opening, or from
// any record in it, so that parts of one long list can be read apart. Text
// that is no array is "invalid type: <what>, expected a sequence". One per
// thread.
template <class R>
class RecordListDecoder {
 public:
  // Starts at the beginning of `text`, which must outlive the reading.
  void start(std::string_view text) { list_.start(text); }
  // Starts at text[at], taken to be the first byte of a record of the
  // array (what comes before it is not read).
  void start_at(std::string_view text, size_t at) { list_.start_at(text, at); }
  // Moves to the next record: true with pos() on its first byte; false at
  // the end of the array (nothing but whitespace after it) or on an error.
  bool advance() { return list_.next(); }
  size_t pos() const { return list_.pos(); }
  // Reads the record under the cursor into `record` (cleared first).
  bool read(R& record) {
    detail::clear_record(record);
    return detail::read_fields(R::kLayout, record, list_.record());
  }
  bool ok() const { return list_.ok(); }
  const std::string& error() const { return list_.error(); }

 private:
  detail::RecordListReader list_;
};

}  // namespace veltrane::json
