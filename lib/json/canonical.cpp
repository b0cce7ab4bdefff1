// Canonical compact text straight from JSON text: write_canonical() and the
// sink that writes TextReader's events, sorting object members at close.
#include "json/internal/canonical.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/memory.h"
#include "json/internal/text_form.h"
#include "json/internal/text_reader.h"
#include "json/json.h"

namespace veltrane::json {
namespace {

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The bytes that `key`, escaped by our writer, stands for.
std::string unescape(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '\\') {
      out += key[i];
      continue;
    }
    switch (const char e = key[++i]) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':  // \u00xx
        out += static_cast<char>(hex_value(key[i + 3]) * 16 + hex_value(key[i + 4]));
        i += 4;
        break;
      default:  // `"` or `\`
        out += e;
    }
  }
  return out;
}

// Byte order of the keys that two escaped keys stand for: the order in
// which a Value's object holds them. Escapes are rare in keys, and only
// they make the escaped order differ.
bool key_less(std::string_view a, bool a_escaped, std::string_view b, bool b_escaped) {
  if (!a_escaped && !b_escaped) return a < b;
  return unescape(a) < unescape(b);
}

}  // namespace

namespace detail {

// Objects up to this size are reordered through a copy of the whole.
constexpr size_t kSmallObject = 4096;

bool CanonicalSink::less(const Member& a, const Member& b) const {
  if (!a.escaped && !b.escaped && a.prefix != b.prefix) return a.prefix < b.prefix;
  return key_less(key_of(a), a.escaped, key_of(b), b.escaped);
}

void CanonicalSink::end_key(bool escaped) {
  Member current{key_begin_, out_->size(), 0, escaped, 0};
  out_->append("\":", 2);
  if (!escaped) {
    const size_t size = current.key_end - current.key_begin;
    const char* const key = out_->data() + current.key_begin;
    if (size >= 6) {  // eight bytes readable: the key, the quote and the colon
      uint64_t word;
      std::memcpy(&word, key, 8);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      current.prefix = size >= 8 ? word : word >> (8 * (8 - size)) << (8 * (8 - size));
    } else {
      for (size_t i = 0; i < 8; ++i) {
        current.prefix = current.prefix << 8 | (i < size ? static_cast<unsigned char>(key[i]) : 0);
      }
    }
  }
  Object& object = objects_.back();
  if (object.sorted && members_.size() > object.first_member && !less(members_.back(), current)) {
    object.sorted = false;
  }
  members_.push_back(current);
}

void CanonicalSink::close(char bracket) {
  if (bracket == '}') {
    const Object object = objects_.back();
    objects_.pop_back();
    if (!object.sorted) sort_members(object.first_member);
    members_.resize(object.first_member);
  }
  *out_ += bracket;
}

void CanonicalSink::number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned: write_integer(*out_, n.u); break;
    case Number::Kind::kSigned: write_integer(*out_, n.i); break;
    case Number::Kind::kDouble: write_double(*out_, n.d); break;
    case Number::Kind::kText: out_->append(n.text);
  }
}

// The members of the object that has just been written up to the end of
// out_ are put in key order, the last of equal keys kept. A small object is
// copied aside whole and its members copied back in order. Of a larger one
// all but the largest member are copied aside; the largest moves within
// out_ to its place, and the others are copied back around it.
void CanonicalSink::sort_members(size_t first_member) {
  std::string& out = *out_;
  Member* const members = members_.data() + first_member;
  const size_t count = members_.size() - first_member;
  const size_t region = members[0].key_begin - 1;  // the first member's opening quote
  for (size_t k = 0; k + 1 < count; ++k) members[k].end = members[k + 1].key_begin - 2;
  members[count - 1].end = out.size();

  const size_t kept = order_members(members, count);
  if (out.size() - region <= kSmallObject) return copy_back(region, members, kept);
  move_around_largest(region, members, kept);
}

size_t CanonicalSink::order_members(Member* members, size_t count) const {
  const auto before = [this](const Member& a, const Member& b) { return less(a, b); };
  if (count <= 16) {  // stable, and no buffer to allocate
    for (size_t i = 1; i < count; ++i) {
      const Member m = members[i];
      size_t j = i;
      for (; j > 0 && before(m, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = m;
    }
  } else {
    std::stable_sort(members, members + count, before);
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    const bool repeated = i + 1 < count && members[i].prefix == members[i + 1].prefix &&
                          key_of(members[i]) == key_of(members[i + 1]);
    if (!repeated) members[kept++] = members[i];
  }
  return kept;
}

void CanonicalSink::copy_back(size_t region, const Member* members, size_t kept) {
  std::string& out = *out_;
  moved_.assign(out, region, out.size() - region);
  size_t at = region;
  for (size_t i = 0; i < kept; ++i) {
    const size_t size = size_of(members[i]);
    std::memcpy(out.data() + at, moved_.data() + (members[i].key_begin - 1 - region), size);
    at += size;
    if (i + 1 < kept) out[at++] = ',';
  }
  out.resize(at);
}

void CanonicalSink::move_around_largest(size_t region, const Member* members, size_t kept) {
  std::string& out = *out_;
  size_t largest = 0;
  for (size_t i = 1; i < kept; ++i) {
    if (size_of(members[i]) > size_of(members[largest])) largest = i;
  }
  moved_.clear();
  size_t largest_at = region;
  for (size_t i = 0; i < kept; ++i) {
    if (i < largest) largest_at += size_of(members[i]) + 1;
    if (i != largest) moved_.append(out, members[i].key_begin - 1, size_of(members[i]));
  }
  const size_t largest_size = size_of(members[largest]);
  std::memmove(out.data() + largest_at, out.data() + members[largest].key_begin - 1, largest_size);

  size_t at = region;
  size_t taken = 0;
  for (size_t i = 0; i < kept; ++i) {
    const size_t size = size_of(members[i]);
    if (i != largest) {
      std::memcpy(out.data() + at, moved_.data() + taken, size);
      taken += size;
    }
    at += size;
    if (i + 1 < kept) out[at++] = ',';
  }
  out.resize(at);
}

}  // namespace detail

Result<void> write_canonical(std::string& out, std::string_view text) {
  const size_t mark = out.size();
  reserve_large(out, mark + text.size());
  detail::CanonicalSink sink;
  sink.retarget(out);
  detail::TextReader reader(text);
  bool ok = reader.write_canonical_value(sink, 0);
  if (ok && reader.peek_after_ws() >= 0) ok = reader.fail_here("trailing characters");
  if (!ok) {
    out.resize(mark);
    return make_error(reader.error());
  }
  return {};
}

}  // namespace veltrane::json
