// Typed record decoding from text (with positions) and from parsed values.
#include "json/record.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "json/text_reader.h"

namespace veltrane::json {
namespace {

std::string describe(const Value& v) {
  std::string out;
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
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
    case Value::value_t::binary:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "null";
  }
}

std::string invalid_length(size_t got, const detail::RecordSpec& spec) {
  return "invalid length " + std::to_string(got) + ", expected struct " + std::string(spec.name) +
         " with " + std::to_string(spec.field_count) + " elements";
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

size_t field_index(const detail::RecordSpec& spec, std::string_view key) {
  for (size_t i = 0; i < spec.field_count; ++i) {
    if (spec.fields[i].name == key) return i;
  }
  return spec.field_count;
}

// Returns the first required field (declared order) not marked in `seen`.
const FieldDef* first_missing(const detail::RecordSpec& spec, const std::vector<char>& seen) {
  for (size_t i = 0; i < spec.field_count; ++i) {
    if (spec.fields[i].required && !seen[i]) return &spec.fields[i];
  }
  return nullptr;
}

// Depth of a record's own object (or positional array): the outer array is 1.
constexpr int kRecordDepth = 2;

class RecordListReader {
 public:
  RecordListReader(std::string_view text, const detail::RecordSpec& spec)
      : reader_(text), spec_(spec), seen_(spec.field_count) {}

  bool read(void* list, void* (*append)(void* list)) {
    int c = reader_.peek_after_ws();
    if (c < 0) return reader_.fail_here("EOF while parsing a value");
    if (c != '[') return wrong_type("a sequence");
    reader_.advance();
    c = reader_.peek_after_ws();
    if (c < 0) return reader_.fail_here("EOF while parsing a list");
    if (c == ']') {
      reader_.advance();
    } else {
      while (true) {
        if (!read_record(append(list))) return false;
        c = reader_.peek_after_ws();
        if (c < 0) return reader_.fail_here("EOF while parsing a list");
        if (c == ']') {
          reader_.advance();
          break;
        }
        if (c != ',') return reader_.fail_here("expected `,` or `]`");
        reader_.advance();
        c = reader_.peek_after_ws();
        if (c < 0) return reader_.fail_here("EOF while parsing a value");
        if (c == ']') return reader_.fail_here("trailing comma");
      }
    }
    if (reader_.peek_after_ws() >= 0) return reader_.fail_here("trailing characters");
    return true;
  }

  const std::string& error() const { return reader_.error(); }

 private:
  // The value under the cursor is not what was expected: reads (or, for an
  // object, skips) it and reports its type right after it.
  bool wrong_type(std::string_view expected) {
    if (reader_.peek_after_ws() == '{') {
      if (!reader_.skip_value()) return false;
      return reader_.fail(invalid_type(Value::object(), expected), reader_.pos());
    }
    Value v;
    if (!reader_.read_value(v, kRecordDepth - 1)) return false;
    return reader_.fail(invalid_type(v, expected), reader_.pos());
  }

  // Reads the value of field `index` and stores it.
  bool read_field(void* record, size_t index) {
    Value v;
    if (!reader_.read_value(v, kRecordDepth)) return false;
    const std::string message = spec_.set_field(record, index, std::move(v));
    if (!message.empty()) return reader_.fail(message, reader_.pos());
    return true;
  }

  bool read_record(void* record) {
    const int c = reader_.peek_after_ws();
    if (c == '{') return read_object(record);
    if (c == '[') return read_positional(record);
    if (c < 0) return reader_.fail_here("EOF while parsing a value");
    return wrong_type("struct " + std::string(spec_.name));
  }

  bool read_object(void* record) {
    reader_.advance();
    std::fill(seen_.begin(), seen_.end(), 0);
    int c = reader_.peek_after_ws();
    if (c < 0) return reader_.fail_here("EOF while parsing an object");
    if (c != '}') {
      while (true) {
        if (c != '"') return reader_.fail_here("key must be a string");
        if (!reader_.read_string(key_)) return false;
        const size_t index = field_index(spec_, key_);
        if (index < spec_.field_count && seen_[index]) {
          return reader_.fail("duplicate field `" + key_ + "`", reader_.pos());
        }
        c = reader_.peek_after_ws();
        if (c < 0) return reader_.fail_here("EOF while parsing an object");
        if (c != ':') return reader_.fail_here("expected `:`");
        reader_.advance();
        if (index < spec_.field_count) {
          seen_[index] = 1;
          if (!read_field(record, index)) return false;
        } else if (!reader_.skip_value()) {
          return false;
        }
        c = reader_.peek_after_ws();
        if (c < 0) return reader_.fail_here("EOF while parsing an object");
        if (c == '}') break;
        if (c != ',') return reader_.fail_here("expected `,` or `}`");
        reader_.advance();
        c = reader_.peek_after_ws();
        if (c < 0) return reader_.fail_here("EOF while parsing a value");
        if (c == '}') return reader_.fail_here("trailing comma");
      }
    }
    reader_.advance();
    if (const FieldDef* missing = first_missing(spec_, seen_)) {
      return reader_.fail(missing_field(missing->name), reader_.pos());
    }
    return true;
  }

  // An array of exactly field_count values in declared order; values beyond
  // that are checked and counted for the message.
  bool read_positional(void* record) {
    reader_.advance();
    size_t count = 0;
    int c = reader_.peek_after_ws();
    if (c < 0) return reader_.fail_here("EOF while parsing a list");
    if (c != ']') {
      while (true) {
        if (count < spec_.field_count) {
          if (!read_field(record, count)) return false;
        } else if (!reader_.skip_value()) {
          return false;
        }
        ++count;
        c = reader_.peek_after_ws();
        if (c < 0) return reader_.fail_here("EOF while parsing a list");
        if (c == ']') break;
        if (c != ',') return reader_.fail_here("expected `,` or `]`");
        reader_.advance();
        c = reader_.peek_after_ws();
        if (c < 0) return reader_.fail_here("EOF while parsing a value");
        if (c == ']') return reader_.fail_here("trailing comma");
      }
    }
    reader_.advance();
    if (count != spec_.field_count)
      return reader_.fail(invalid_length(count, spec_), reader_.pos());
    return true;
  }

  detail::TextReader reader_;
  const detail::RecordSpec& spec_;
  std::vector<char> seen_;
  std::string key_;
};

}  // namespace

std::string invalid_type(const Value& got, std::string_view expected) {
  return "invalid type: " + describe(got) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& got, std::string_view expected) {
  return "invalid value: " + describe(got) + ", expected " + std::string(expected);
}

std::string read_string(Value&& v, std::string& out) {
  auto* s = v.get_ptr<Value::string_t*>();
  if (s == nullptr) return invalid_type(v, "a string");
  out = std::move(*s);
  return "";
}

std::string read_optional_string(Value&& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return "";
  }
  auto* s = v.get_ptr<Value::string_t*>();
  if (s == nullptr) return invalid_type(v, "a string");
  out = std::move(*s);
  return "";
}

std::string read_u64(const Value& v, uint64_t& out) {
  if (const auto* u = v.get_ptr<const Value::number_unsigned_t*>()) {
    out = *u;
    return "";
  }
  if (v.is_number_integer()) return invalid_value(v, "u64");  // negative
  return invalid_type(v, "u64");
}

std::string read_optional_i8(const Value& v, std::optional<int8_t>& out) {
  if (v.is_null()) {
    out.reset();
    return "";
  }
  if (const auto* u = v.get_ptr<const Value::number_unsigned_t*>()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int8_t>::max()))
      return invalid_value(v, "i8");
    out = static_cast<int8_t>(*u);
    return "";
  }
  if (const auto* i = v.get_ptr<const Value::number_integer_t*>()) {
    if (*i < std::numeric_limits<int8_t>::min() || *i > std::numeric_limits<int8_t>::max()) {
      return invalid_value(v, "i8");
    }
    out = static_cast<int8_t>(*i);
    return "";
  }
  return invalid_type(v, "i8");
}

std::string read_optional_object(Value&& v, std::optional<Value>& out) {
  if (v.is_null()) {
    out.reset();
    return "";
  }
  if (!v.is_object()) return invalid_type(v, "a map");
  out = std::move(v);
  return "";
}

std::string read_optional_any(Value&& v, std::optional<Value>& out) {
  if (v.is_null()) {
    out.reset();
  } else {
    out = std::move(v);
  }
  return "";
}

namespace detail {

Result<void> decode_value(const Value& v, const RecordSpec& spec, void* record) {
  if (const auto* object = v.get_ptr<const Value::object_t*>()) {
    std::vector<char> seen(spec.field_count);
    // Members in the object's (key) order, so the first bad one is reported.
    for (const auto& [key, member] : *object) {
      const size_t index = field_index(spec, key);
      if (index == spec.field_count) continue;
      seen[index] = 1;
      std::string message = spec.set_field(record, index, Value(member));
      if (!message.empty()) return make_error(std::move(message));
    }
    if (const FieldDef* missing = first_missing(spec, seen))
      return make_error(missing_field(missing->name));
    return {};
  }
  if (const auto* array = v.get_ptr<const Value::array_t*>()) {
    const size_t n = std::min(array->size(), spec.field_count);
    for (size_t i = 0; i < n; ++i) {
      std::string message = spec.set_field(record, i, Value((*array)[i]));
      if (!message.empty()) return make_error(std::move(message));
    }
    if (array->size() != spec.field_count) return make_error(invalid_length(array->size(), spec));
    return {};
  }
  return make_error(invalid_type(v, "struct " + std::string(spec.name)));
}

Result<void> decode_list_text(std::string_view text, const RecordSpec& spec, void* list,
                              void* (*append)(void* list)) {
  RecordListReader reader(text, spec);
  if (!reader.read(list, append)) return make_error(reader.error());
  return {};
}

}  // namespace detail
}  // namespace veltrane::json
