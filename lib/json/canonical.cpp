// Canonical compact text straight from JSON text: write_canonical() and the
// sink that writes TextReader's events, sorting object members at close.
#include "json/canonical.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/text_form.h"
#include "json/text_reader.h"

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
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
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

bool CanonicalSink::less(const Member& a, const Member& b) const {
  return key_less(key_of(a), a.escaped, key_of(b), b.escaped);
}

void CanonicalSink::end_key() {
  Member current{key_begin_, out_->size(), false};
  current.escaped = key_of(current).find('\\') != std::string_view::npos;
  out_->append("\":", 2);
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
    case Number::Kind::kUnsigned:
      write_integer(*out_, n.u);
      break;
    case Number::Kind::kSigned:
      write_integer(*out_, n.i);
      break;
    case Number::Kind::kDouble:
      write_double(*out_, n.d);
  }
}

// The members of the object that has just been written up to the end of
// out_ are put in key order, the last of equal keys kept. All but the
// largest member are copied aside; the largest moves within out_ to its
// place, and the others are copied back around it.
void CanonicalSink::sort_members(size_t first_member) {
  std::string& out = *out_;
  const Member* const members = members_.data() + first_member;
  const size_t count = members_.size() - first_member;
  const auto begin_of = [&](size_t k) { return members[k].key_begin - 1; };
  const auto end_of = [&](size_t k) {
    return k + 1 < count ? members[k + 1].key_begin - 2 : out.size();
  };
  const auto key_at = [&](size_t k) { return key_of(members[k]); };

  order_.resize(count);
  std::iota(order_.begin(), order_.end(), size_t{0});
  const auto before = [&](size_t a, size_t b) { return less(members[a], members[b]); };
  if (count <= 16) {  // stable, and no buffer to allocate
    for (size_t i = 1; i < count; ++i) {
      const size_t k = order_[i];
      size_t j = i;
      for (; j > 0 && before(k, order_[j - 1]); --j) order_[j] = order_[j - 1];
      order_[j] = k;
    }
  } else {
    std::stable_sort(order_.begin(), order_.end(), before);
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count && key_at(order_[i]) == key_at(order_[i + 1])) continue;
    order_[kept++] = order_[i];
  }
  order_.resize(kept);

  size_t largest = 0;
  for (size_t i = 1; i < kept; ++i) {
    if (end_of(order_[i]) - begin_of(order_[i]) >
        end_of(order_[largest]) - begin_of(order_[largest])) {
      largest = i;
    }
  }
  moved_.clear();
  size_t largest_at = begin_of(0);
  for (size_t i = 0; i < kept; ++i) {
    const size_t k = order_[i];
    if (i < largest) largest_at += end_of(k) - begin_of(k) + 1;
    if (i != largest) moved_.append(out, begin_of(k), end_of(k) - begin_of(k));
  }
  const size_t largest_size = end_of(order_[largest]) - begin_of(order_[largest]);
  std::memmove(out.data() + largest_at, out.data() + begin_of(order_[largest]), largest_size);

  size_t at = begin_of(0);
  size_t taken = 0;
  for (size_t i = 0; i < kept; ++i) {
    if (i == largest) {
      at += largest_size;
    } else {
      const size_t size = end_of(order_[i]) - begin_of(order_[i]);
      std::memcpy(out.data() + at, moved_.data() + taken, size);
      taken += size;
      at += size;
    }
    if (i + 1 < kept) out[at++] = ',';
  }
  out.resize(at);
}

}  // namespace detail

Result<void> write_canonical(std::string& out, std::string_view text) {
  const size_t mark = out.size();
  out.reserve(mark + text.size());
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
