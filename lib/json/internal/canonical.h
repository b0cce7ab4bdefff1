// Internal to lib/json: the sink of TextReader's events that writes a value
// as canonical compact text (what write_compact writes for the value that
// parse reads) without building the value.
//
// Text is appended to the target string as the events arrive. Each object's
// member spans are recorded; when an object closes and its keys did not
// arrive in strictly ascending byte order, its members are reordered in
// place (the last of a repeated key kept), through scratch memory for the
// object up to 4 KiB, for all its members but the largest beyond. One sink
// per thread; reusable for many values, it keeps its buffers between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/internal/text_reader.h"

namespace veltrane::json::detail {

class CanonicalSink {
 public:
  static constexpr bool kLimitDepth = true;
  static constexpr NumberMode kNumbers = NumberMode::kKeepWriterForm;
  static constexpr StringMode kStrings = StringMode::kCanonical;

  // Appends to `out` from now on; forgets any unfinished value.
  void retarget(std::string& out) {
    out_ = &out;
    members_.clear();
    objects_.clear();
    // Room for a small document's members at once, rather than growing
    // from one member on.
    members_.reserve(kFirstMembers);
    objects_.reserve(kFirstObjects);
  }

  void open(char bracket) {
    *out_ += bracket;
    if (bracket == '{') objects_.push_back(Object{members_.size(), true});
  }
  void close(char bracket);
  void comma() { *out_ += ','; }

  void begin_key() {
    *out_ += '"';
    key_begin_ = out_->size();
  }
  std::string* key_target() { return out_; }
  void end_key(bool escaped);

  void begin_string() { *out_ += '"'; }
  std::string* string_target() { return out_; }
  void end_string() { *out_ += '"'; }

  void literal(char first_letter) {
    *out_ += first_letter == 'n' ? "null" : first_letter == 't' ? "true" : "false";
  }
  void number(const Number& n);

 private:
  // A member's key text (escaped, without quotes) is out_[key_begin, key_end);
  // the member runs from its opening quote to the comma before the next one
  // (`end`, set when the object is sorted).
  struct Member {
    size_t key_begin;
    size_t key_end;
    size_t end;
    // Without an escape the text is the key itself, and `prefix` holds its
    // first eight bytes (zero-padded, first byte highest), which decide most
    // comparisons. Zero when escaped.
    bool escaped;
    uint64_t prefix;
  };
  struct Object {
    size_t first_member;  // index into members_
    bool sorted;          // keys strictly ascending so far
  };

  std::string_view key_of(const Member& m) const {
    return std::string_view(*out_).substr(m.key_begin, m.key_end - m.key_begin);
  }
  bool less(const Member& a, const Member& b) const;
  void sort_members(size_t first_member);
  // Puts `count` members in key order and drops all but the last of equal
  // keys; returns how many are kept, first in `members`.
  size_t order_members(Member* members, size_t count) const;
  // Rewrites out_ from `region` on as the `kept` members in their order:
  // through one copy of the whole object, or, for a large one, moving the
  // largest member in place and copying only the others.
  void copy_back(size_t region, const Member* members, size_t kept);
  void move_around_largest(size_t region, const Member* members, size_t kept);
  // A member's bytes, from its key's opening quote to its value's end.
  static size_t size_of(const Member& m) { return m.end - (m.key_begin - 1); }

  static constexpr size_t kFirstMembers = 16;
  static constexpr size_t kFirstObjects = 4;

  std::string* out_ = nullptr;
  size_t key_begin_ = 0;
  std::vector<Member> members_;  // of every open object, innermost last
  std::vector<Object> objects_;  // open objects, innermost last
  std::string moved_;            // reordering scratch, kept between objects
};

}  // namespace veltrane::json::detail
