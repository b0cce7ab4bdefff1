#include "api.h"

#include <charconv>
#include <utility>

namespace veltrane {
namespace {

// A member's value as a generic value, by its type.
json::Value value_of(const std::string& text) { return text; }
json::Value value_of(const json::Value& value) { return value; }
json::Value value_of(int8_t n) { return static_cast<int64_t>(n); }
template <class T>
json::Value value_of(const std::optional<T>& field) {
  if (!field) return nullptr;
  return value_of(*field);
}

// A member's value as its text (ApiText), by its type.
void text_of(const std::string& text, std::string& out) { json::write_string(out, text); }
void text_of(const json::Value& value, std::string& out) { json::write_compact(out, value); }
void text_of(int8_t n, std::string& out) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<int>(n));
  out.append(digits, end);
}
template <class T>
void text_of(const std::optional<T>& field, std::string& out) {
  if (field) text_of(*field, out);
}

}  // namespace

json::Value to_value(const Api& api) {
  json::Value v = json::Value::object();
  for_each_field(
      [&](const auto& field, size_t) { v[std::string(field.key)] = value_of(api.*field.member); });
  return v;
}

bool read_int8_text(json::RecordReader& in, std::string& out) {
  std::optional<int8_t> n;
  if (!in.read(n)) return false;
  out.clear();
  text_of(n, out);
  return true;
}

void ApiText::clear() {
  for (std::string& text : texts) text.clear();
}

void to_text(const Api& api, ApiText& out) {
  for_each_field([&](const auto& field, size_t i) {
    out.texts[i].clear();
    text_of(api.*field.member, out.texts[i]);
  });
}

}  // namespace veltrane
