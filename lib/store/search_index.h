// search_index: the search index of one snapshot, which finds the
// records that best match a few words without reading the records' texts at
// query time.
//
// Words: a record's name, summary and description are split into words at
// every ASCII byte that is no letter or digit (`_`, `-`, `.`, spaces, an
// escape of the store's JSON literal...) and at case changes ("getUserByID"
// gives get, user, by, id; "HTTPServer" http, server); bytes from 0x80 on are
// letters without case. Words are compared in ASCII lower case; a word is
// cut at 64 bytes. A query is split the same way.
//
// Ranking: BM25 over the three fields, a word in the name weighing three
// times one in the description and one in the summary twice (a field's
// length changes that a little). A query word matches the same word, and,
// from three bytes on, at half weight the words that begin with it (at most
// 64 of them, the first in byte order; a word ending in "s" also counts as
// its stem, "users" matching "user"). Equal scores go by name. The record
// named exactly as the whole query comes first, whether it matches or not. A
// query without words lists the records by name (after that exact name).
// Names are ordered by the bytes of their JSON literals' bodies, which is
// their byte order unless they hold a character that JSON escapes. Records
// without an entry (which the tool list leaves out) are never found.
//
// Structure: the words of the records, sorted, each with its records
// (postings), in two segments: a base of most records and a delta of the
// records changed since the base was built. updated() derives the index of
// the next state from this one's: it keeps the base (records that left or
// changed are marked gone in it) and builds the delta anew; when the delta
// and the gone records pass an eighth of the catalogue, it builds the whole
// index anew. An index derived so ranks every query exactly as one built
// anew. It finds what changed by walking both states in step (a record
// whose entry is the same bytes of the same buffer is unchanged; the
// catalogue keeps a record's entry across states only while its block
// stays the same), and by name where they part.
//
// A SearchIndex is an immutable value that holds its snapshot alive;
// readable from any thread at once. build() and updated() run on the
// calling thread; they throw only std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "store/snapshot.h"

namespace veltrane::store {

// A record that a search found: the JSON string literals of its fields as
// the store file holds them, and its tool-list entry. Views into the
// catalogue's bytes, valid while the index that found them is held.
struct Found {
  std::string_view name;
  std::string_view summary;
  std::string_view description;
  std::string_view method;
  std::string_view entry;
};

struct SearchSegment;
struct Posting;

class SearchIndex {
 public:
  // The index of `c`, built anew.
  static SearchIndex build(const Snapshot& c);

  // The index of `next`, derived from this one (see above).
  SearchIndex updated(const Snapshot& next) const;

  // Whether this is the index of `c`'s state.
  bool indexes(const Snapshot& c) const { return c.state() == snapshot_.state(); }

  // At most `limit` records in the order above, leaving out those named
  // exactly as one of `leave_out`.
  std::vector<Found> search(std::string_view query, size_t limit,
                            std::span<const std::string_view> leave_out = {}) const;

 private:
  struct Scores;

  explicit SearchIndex(Snapshot c) : snapshot_(std::move(c)) {}

  // Where global doc `doc` stands in the state (base docs first, then delta).
  uint32_t position_of(uint32_t doc) const;
  // Whether a doc alive holds a base term of these postings.
  bool held_by_doc_alive(std::span<const Posting> base_postings) const;
  // Whether record `a` orders before record `b` by name (positions).
  bool named_before(uint32_t a, uint32_t b) const;
  // Scores every record that holds a word matching `word` at `weight`.
  void score_word(std::string_view word, float weight, Scores& scores) const;
  void score_term(std::string_view term, float weight, Scores& scores) const;
  // The first `limit` positions by name, not counting `skip`.
  std::vector<uint32_t> first_by_name(size_t limit, std::span<const uint32_t> skip) const;
  // Totals and averages from the docs alive.
  void count_lengths();

  Snapshot snapshot_;
  std::shared_ptr<const SearchSegment> base_;
  std::shared_ptr<const SearchSegment> delta_;
  // Per base doc, its position in the state, or kGone.
  std::vector<uint32_t> base_position_;
  // Per delta doc, its position.
  std::vector<uint32_t> delta_position_;
  // Per position, its global doc.
  std::vector<uint32_t> doc_of_position_;
  uint32_t gone_ = 0;  // base docs no longer in the state
  uint64_t docs_ = 0;  // docs alive
  float average_length_[3] = {0, 0, 0};
};

}  // namespace veltrane::store
