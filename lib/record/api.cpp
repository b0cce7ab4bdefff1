#include "record/api.h"

#include <charconv>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace veltrane {
namespace member_probe {

// Converts to any member type, so that T{AnyMember{}...} counts T's members.
// Named in unevaluated operands only, so never defined; outside the unnamed
// namespace, since clang wants a definition of an internal function even
// there.
struct AnyMember {
  template <class T>
  operator T() const;
};

}  // namespace member_probe

namespace {

// Api::kFields is the whole record: it names each member of Api once, under
// a key of its own. A member added to Api alone fails here.

template <class T, size_t... I>
constexpr bool takes_initialisers(std::index_sequence<I...>) {
  return requires { T{(void(I), member_probe::AnyMember{})...}; };
}

// The number of members of the aggregate T (none of them an aggregate).
template <class T, size_t N = 0>
constexpr size_t member_count() {
  if constexpr (takes_initialisers<T>(std::make_index_sequence<N + 1>{})) {
    return member_count<T, N + 1>();
  } else {
    return N;
  }
}

static_assert(member_count<Api>() == kApiFieldCount, "Api::kFields lists every member of Api");

constexpr bool each_member_and_key_once() {
  bool once = true;
  for_each_field([&once](const auto& field, size_t i) {
    once = once && field_index<std::remove_cvref_t<decltype(field)>::member>() == i;
    for (size_t j = 0; j < i; ++j) once = once && Api::kLayout.fields[j].name != field.key;
  });
  return once;
}
static_assert(each_member_and_key_once(), "Api::kFields names each member and key once");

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
