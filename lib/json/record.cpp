// Typed record decoding from text (with positions) and from parsed values.
#include "json/record.h"

#include <limits>
#include <string>
#include <utility>

#include "json/internal/canonical.h"
#include "json/internal/text_reader.h"

namespace veltrane::json {
namespace {

using Step = detail::TextReader::Step;

// Depth of a record's own object (or positional array): the outer array is 1.
constexpr int kRecordDepth = 2;

// Scalars are shown with their value and containers by kind alone, so a large nested value does
// not swell the message. Null has no case of its own and falls to the default.
std::string describe(const Value& v) {
  std::string out;
  switch (v.type()) {
    case Value::value_t::boolean:
      return v.get_ref<const Value::boolean_t&>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get_ref<const Value::number_integer_t&>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get_ref<const Value::number_unsigned_t&>()) + "`";
    case Value::value_t::number_float:
      out = "floating point `";
      write_double(out, v.get_ref<const Value::number_float_t&>());
      out += '`';
      return out;
    case Value::value_t::string:
      out = "string ";
      write_string(out, v.get_ref<const Value::string_t&>());
      return out;
    case Value::value_t::array:
    case Value::value_t::binary: return "sequence";
    case Value::value_t::object: return "map";
    default: return "null";
  }
}

std::string invalid_type(const Value& got, std::string_view expected) {
  return "invalid type: " + describe(got) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& got, std::string_view expected) {
  return "invalid value: " + describe(got) + ", expected " + std::string(expected);
}

// The value under the cursor is not what was expected: reads (or, for an
// object, skips) it and reports its type right after it.
bool fail_wrong_type(detail::TextReader& text, std::string_view expected) {
  // An object is named by its kind alone, so an empty object stands in for it in the message.
  // Skipping must still succeed: if it fails, the cursor's own error is kept and no type message
  // is made.
  if (text.peek_after_ws() == '{') {
    if (!text.skip_value()) return false;
    return text.fail(invalid_type(Value::object(), expected), text.pos());
  }
  Value v;
  if (!text.read_value(v, kRecordDepth - 1)) return false;
  return text.fail(invalid_type(v, expected), text.pos());
}

}  // namespace

RecordReader::RecordReader(detail::TextReader* text) : text_(text) {}

RecordReader::RecordReader(const Value& value) : record_value_(&value) {}

// The header only declares CanonicalSink, and the unique_ptr needs the full type to delete it, so
// the destructor is defined here, after the include.
RecordReader::~RecordReader() = default;

void RecordReader::begin(std::string_view record_name, std::span<const FieldInfo> fields) {
  // The same table as before means another record of the same type, so the guesses learnt from the
  // last one are kept. Another table starts again from declared order: place 0 tries field 0,
  // place 1 field 1, and so on.
  if (fields.data() != fields_.data()) {
    for (size_t i = 0; i < kGuesses; ++i) guess_[i] = static_cast<uint8_t>(i);
  }
  record_name_ = record_name;
  fields_ = fields;
  // From here down the state belongs to one record. It must be reset in full, because one reader
  // decodes many records in turn and a bit left in seen_ would make a key look like a duplicate.
  form_ = Form::kStart;
  seen_ = 0;
  count_ = 0;
  place_ = 0;
  failed_ = false;
}

const std::string& RecordReader::error() const { return text_ ? text_->error() : error_; }

// Reading text, the position is where the cursor stands now, so callers that have consumed the bad
// value report the place just after it.
bool RecordReader::fail(std::string message) {
  failed_ = true;
  if (text_) return text_->fail(message, text_->pos());
  error_ = std::move(message);
  return false;
}

bool RecordReader::fail_type(const Value& got, std::string_view expected) {
  return fail(invalid_type(got, expected));
}

// The records of a list usually have their keys in one order, so the
// field found at the same place in the record before is tried first.
size_t RecordReader::index_of(std::string_view key) {
  const size_t n = fields_.size();
  // The place advances for unknown keys too, which keeps later members lined up with their
  // guesses. With fields a, b, c and a first member `c`, place 0 tries a, misses, scans to 2 and
  // stores it; the next record starting with `c` matches at once.
  const size_t place = place_++;
  if (place < kGuesses && guess_[place] < n && fields_[guess_[place]].name == key) {
    return guess_[place];
  }
  size_t found = 0;
  while (found < n && fields_[found].name != key) ++found;
  // An unknown key is stored as n. The `< n` test above rejects that guess next time, so the key
  // is scanned for again and fields_ is not indexed past its end. With at most 64 fields, n fits a
  // uint8_t.
  if (place < kGuesses) guess_[place] = static_cast<uint8_t>(found);
  return found;
}

bool RecordReader::next_field(size_t& index) {
  // Once a record has ended or failed, further calls return false without touching the cursor.
  if (failed_ || form_ == Form::kDone) return false;
  const bool more = text_ ? next_text_field(index) : next_value_field(index);
  // The text functions often return false straight from the cursor without setting failed_. A
  // proper end always sets kDone in one of the finish functions, so false without kDone can only
  // mean an error.
  if (!more && !failed_ && form_ != Form::kDone) failed_ = true;  // an error in the cursor
  return more;
}

// Returns false on both paths, since no field follows either way; kDone or failed_ tells
// next_field which it was. Absent optional fields are passed over and keep what the record held
// before.
bool RecordReader::finish_object() {
  for (size_t i = 0; i < fields_.size(); ++i) {
    // The 1 must be 64 bits wide, as i can reach 63. With seen_ at binary 101 and three fields,
    // bit 1 is clear, so field 1 is reported if it is required.
    if (fields_[i].required && (seen_ & (uint64_t{1} << i)) == 0) {
      return fail("missing field `" + std::string(fields_[i].name) + "`");
    }
  }
  form_ = Form::kDone;
  return false;
}

// Optional fields count here as well: with three fields, a two-element array fails with "invalid
// length 2" even if the third is optional. Such a field has to be given as null.
bool RecordReader::finish_positional(size_t count) {
  if (count != fields_.size()) {
    return fail("invalid length " + std::to_string(count) + ", expected struct " +
                std::string(record_name_) + " with " + std::to_string(fields_.size()) +
                " elements");
  }
  form_ = Form::kDone;
  return false;
}

bool RecordReader::next_text_field(size_t& index) {
  detail::TextReader& text = *text_;
  Step step = Step::kError;
  // The cursor must be just after the previous field's value, so the caller has to read each value
  // before asking for the next field. The first call opens the container instead; later calls take
  // the separator or the closing bracket.
  switch (form_) {
    case Form::kStart: {
      const int c = text.peek_after_ws();
      if (c != '{' && c != '[') {
        if (c < 0) return text.fail_here("EOF while parsing a value");
        return fail_wrong_type(text, "struct " + std::string(record_name_));
      }
      text.advance();
      form_ = c == '{' ? Form::kObject : Form::kPositional;
      step = text.open_container(c == '{' ? '}' : ']');
      break;
    }
    case Form::kObject:  // after a field's value
      step = text.after_element('}');
      break;
    case Form::kPositional:  // after an element
      step = text.after_element(']');
      break;
    case Form::kDone: return false;
  }
  if (step == Step::kError) return false;
  const bool more = step == Step::kElement;
  // An empty container arrives here with `more` false and goes directly to the closing checks, so
  // `{}` is accepted if no field is required.
  return form_ == Form::kObject ? next_text_member(more, index) : next_text_element(more, index);
}

// `more`: a member follows. Members of unknown keys are skipped.
bool RecordReader::next_text_member(bool more, size_t& index) {
  detail::TextReader& text = *text_;
  while (more) {
    if (text.peek_after_ws() != '"') return text.fail_here("key must be a string");
    std::string_view key;
    if (!text.read_string_view(key, key_scratch_)) return false;
    const size_t found = index_of(key);
    // An unknown key gets no bit, so its repeats are not duplicates. The test also avoids shifting
    // by 64, which is undefined, when a full table of 64 fields does not hold the key.
    const uint64_t bit = found < fields_.size() ? uint64_t{1} << found : 0;
    if ((seen_ & bit) != 0) {
      return text.fail("duplicate field `" + std::string(key) + "`", text.pos());
    }
    const int c = text.peek_after_ws();
    if (c < 0) return text.fail_here("EOF while parsing an object");
    if (c != ':') return text.fail_here("expected `:`");
    text.advance();
    if (bit != 0) {
      seen_ |= bit;
      index = found;
      return true;
    }
    if (!text.skip_value()) return false;
    // The loop, not the caller, consumes a skipped member's value, so the separator after it must
    // be taken here before the next key is looked for.
    const Step step = text.after_element('}');
    if (step == Step::kError) return false;
    more = step == Step::kElement;
  }
  return finish_object();
}

// `more`: an element follows. Elements beyond the table's length are checked
// and counted for the message.
bool RecordReader::next_text_element(bool more, size_t& index) {
  detail::TextReader& text = *text_;
  while (more) {
    // With two fields and `[1,2,3]`, the first two calls return index 0 and 1. The third skips the
    // extra element, counts to 3 and ends in "invalid length 3". A syntax error among the extras
    // is reported in place of the length.
    if (count_ < fields_.size()) {
      index = count_++;
      return true;
    }
    if (!text.skip_value()) return false;
    ++count_;
    const Step step = text.after_element(']');
    if (step == Step::kError) return false;
    more = step == Step::kElement;
  }
  return finish_positional(count_);
}

bool RecordReader::next_value_field(size_t& index) {
  const Value& record = *record_value_;
  if (const auto* object = record.get_ptr<const Value::object_t*>()) {
    // Members in the object's (key) order, so the first bad one is reported.
    if (form_ == Form::kStart) {
      form_ = Form::kObject;
      member_ = object->begin();
    }
    for (; member_ != object->end(); ++member_) {
      const size_t found = index_of(member_->first);
      if (found == fields_.size()) continue;
      // No duplicate check is needed, since a parsed object holds a key once.
      seen_ |= uint64_t{1} << found;
      current_ = &member_->second;
      index = found;
      // Stepped before returning, because the return skips the loop's own increment and the next
      // call would otherwise yield this member again.
      ++member_;
      return true;
    }
    return finish_object();
  }
  if (const auto* array = record.get_ptr<const Value::array_t*>()) {
    // count_ is the cursor for the positional form. Extra elements need no walk, as the array
    // knows its size: five elements for three fields give three values, then "invalid length 5".
    if (count_ < fields_.size() && count_ < array->size()) {
      current_ = &(*array)[count_];
      index = count_++;
      return true;
    }
    return finish_positional(array->size());
  }
  return fail_type(record, "struct " + std::string(record_name_));
}

// Reading text, this consumes the value, so it may run once per field. Reading a Value, it leaves
// `holder` alone and can be repeated.
const Value* RecordReader::current(Value& holder) {
  if (!text_) return current_;
  if (!text_->read_value(holder, kRecordDepth)) return nullptr;
  return &holder;
}

bool RecordReader::read(Value& out) {
  const Value* v = current(out);
  if (v == nullptr) return false;
  // Text was parsed straight into `out`; a member of the caller's record is copied, as that record
  // is const.
  if (v != &out) out = *v;
  return true;
}

bool RecordReader::read(std::string& out) {
  // Peeking leaves the quote unread, so a string goes straight into `out` without a Value.
  // Anything else is read in full below, just so that the message can name it.
  if (text_ ? text_->peek_after_ws() == '"' : current_->is_string()) {
    if (text_) return text_->read_string(out);
    out = current_->get_ref<const Value::string_t&>();
    return true;
  }
  Value holder;
  const Value* v = current(holder);
  return v != nullptr && fail_type(*v, "a string");
}

// Reading text: a null is next (taken without making a Value of it).
bool RecordReader::null_ahead() { return text_ != nullptr && text_->peek_after_ws() == 'n'; }

template <class T>
bool RecordReader::current_or_reset(std::optional<T>& out, Value& holder, const Value*& value) {
  value = nullptr;
  // No other JSON value begins with `n`, so one byte decides; read_null then checks the rest of
  // the word. A null in a parsed record is caught by is_null() below.
  if (null_ahead()) {
    out.reset();
    return text_->read_null();
  }
  value = current(holder);
  if (value == nullptr) return false;
  if (value->is_null()) {
    out.reset();
    value = nullptr;
  }
  return true;
}

bool RecordReader::read(std::optional<std::string>& out) {
  if (text_ ? text_->peek_after_ws() == '"' : current_->is_string()) return read(out.emplace());
  Value holder;
  const Value* v;
  if (!current_or_reset(out, holder, v)) return false;
  return v == nullptr || fail_type(*v, "a string");
}

bool RecordReader::read(uint64_t& out) {
  Value holder;
  const Value* v = current(holder);
  if (v == nullptr) return false;
  if (const auto* u = v->get_ptr<const Value::number_unsigned_t*>()) {
    out = *u;
    return true;
  }
  // The unsigned case has returned already, so -5 gives "invalid value: integer `-5`, expected
  // u64", while 1.5 goes on to the type error.
  if (v->is_number_integer()) return fail(invalid_value(*v, "u64"));  // negative
  return fail_type(*v, "u64");
}

bool RecordReader::read(std::optional<int8_t>& out) {
  constexpr int64_t kMin = std::numeric_limits<int8_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int8_t>::max();
  Value holder;
  const Value* v;
  if (!current_or_reset(out, holder, v)) return false;
  if (v == nullptr) return true;
  // Tested before the signed case, because 2^64-1 taken as an int64_t is -1 and would pass the
  // range check. Compared as unsigned, 127 is accepted and 128 refused.
  if (const auto* u = v->get_ptr<const Value::number_unsigned_t*>()) {
    if (*u > static_cast<uint64_t>(kMax)) return fail(invalid_value(*v, "i8"));
    out = static_cast<int8_t>(*u);
    return true;
  }
  if (const auto* i = v->get_ptr<const Value::number_integer_t*>()) {
    if (*i < kMin || *i > kMax) return fail(invalid_value(*v, "i8"));
    out = static_cast<int8_t>(*i);
    return true;
  }
  return fail_type(*v, "i8");
}

bool RecordReader::read(std::optional<Value>& out, Shape shape) {
  Value holder;
  const Value* v;
  if (!current_or_reset(out, holder, v)) return false;
  if (v == nullptr) return true;
  if (shape == Shape::kObject && !v->is_object()) return fail_type(*v, "a map");
  // A value parsed from text sits in the local holder and can be moved out; one that belongs to
  // the caller's record must be copied.
  if (v == &holder) {
    out = std::move(holder);
  } else {
    out = *v;
  }
  return true;
}

bool RecordReader::read_text(std::string& out, Shape shape) {
  out.clear();
  if (null_ahead()) return text_->read_null();
  if (!text_) {
    if (current_->is_null()) return true;
    if (shape == Shape::kObject && !current_->is_object()) return fail_type(*current_, "a map");
    write_compact(out, *current_);
    return true;
  }
  const int c = text_->peek_after_ws();
  // The value is written to `out` as it is read, with no Value built. A non-object under
  // Shape::kObject goes on to the type error below.
  if (c == '{' || shape == Shape::kAny) {
    if (!canonical_) canonical_ = std::make_unique<detail::CanonicalSink>();
    // The sink is shared by all text fields of this reader, so it must be pointed at this field's
    // string before each write.
    canonical_->retarget(out);
    return text_->write_canonical_value(*canonical_, kRecordDepth);
  }
  Value holder;  // not an object
  const Value* v = current(holder);
  return v != nullptr && fail_type(*v, "a map");
}

bool RecordReader::read_literal(std::string& out, bool null_allowed) {
  out.clear();
  if (text_) {
    const int c = text_->peek_after_ws();
    if (c == '"') return text_->read_string_literal(out);
    if (null_allowed && c == 'n') return text_->read_null();
  } else {
    if (const auto* s = current_->get_ptr<const Value::string_t*>()) {
      write_string(out, *s);
      return true;
    }
    if (null_allowed && current_->is_null()) return true;
  }
  // A null that is not allowed also ends here and is reported as "invalid type: null, expected a
  // string".
  Value holder;
  const Value* v = current(holder);
  return v != nullptr && fail_type(*v, "a string");
}

namespace detail {

// text_ is declared before record_, so the cursor exists when record_ takes its address. start()
// resets that same heap object, which keeps the pointer valid from one text to the next.
RecordTextReader::RecordTextReader()
    : text_(std::make_unique<TextReader>(std::string_view())), record_(text_.get()) {}

RecordTextReader::~RecordTextReader() = default;

void RecordTextReader::start(std::string_view text) { text_->reset(text); }

// A negative peek means the end of the text.
bool RecordTextReader::finish() {
  return text_->peek_after_ws() < 0 || text_->fail_here("trailing characters");
}

const std::string& RecordTextReader::error() const { return text_->error(); }

RecordListReader::RecordListReader()
    : text_(std::make_unique<TextReader>(std::string_view())), record_(text_.get()) {}

RecordListReader::~RecordListReader() = default;

void RecordListReader::start(std::string_view text) {
  text_->reset(text);
  started_ = false;
  at_record_ = false;
  at_end_ = false;
  failed_ = false;
}

void RecordListReader::start_at(std::string_view text, size_t at) {
  text_->reset(text, at);
  // Marking the array as opened makes the call after this record look for a comma or the closing
  // bracket, not for `[`. at_record_ lets the first next() succeed without moving the cursor.
  started_ = true;
  at_record_ = true;
  at_end_ = false;
  failed_ = false;
}

size_t RecordListReader::pos() const { return text_->pos(); }

const std::string& RecordListReader::error() const { return text_->error(); }

bool RecordListReader::next() {
  if (failed_ || at_end_) return false;
  if (at_record_) {
    at_record_ = false;
    return true;
  }
  TextReader& text = *text_;
  TextReader::Step step;
  if (!started_) {
    started_ = true;
    const int c = text.peek_after_ws();
    if (c != '[') {
      failed_ = true;
      if (c < 0) return text.fail_here("EOF while parsing a value");
      return fail_wrong_type(text, "a sequence");
    }
    text.advance();
    step = text.open_container(']');
  } else {
    // The record must have been read to its end by now, since the cursor has to stand on what
    // follows it.
    step = text.after_element(']');  // after a record
  }
  if (step == TextReader::Step::kElement) return true;
  // The array has closed if the step is no error, and then anything but whitespace after it fails
  // the list.
  if (step == TextReader::Step::kError || text.peek_after_ws() >= 0) {
    failed_ = true;
    return step == TextReader::Step::kError ? false : text.fail_here("trailing characters");
  }
  at_end_ = true;
  return false;
}

}  // namespace detail
}  // namespace veltrane::json
