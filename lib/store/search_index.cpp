#include "store/search_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "store/internal/name_index.h"
#include "store/internal/snapshot_state.h"
#include "store/record_block.h"

namespace veltrane::store {
namespace {

// The fields searched, heaviest first.
constexpr size_t kFields = 3;
constexpr std::array<size_t, kFields> kSearched = {kNameField, field_index<&Api::summary>(),
                                                   field_index<&Api::description>()};
constexpr std::array<float, kFields> kFieldWeight = {3.0F, 2.0F, 1.0F};
constexpr size_t kSummary = 1;
constexpr size_t kDescription = 2;

// BM25's saturation of repeated words, and per field how much a field
// longer than the average weighs less (and a shorter one more): little,
// so that a name's match outweighs a summary's, and a summary's a
// description's.
constexpr float kK1 = 1.2F;
constexpr std::array<float, kFields> kB = {0.25F, 0.25F, 0.5F};

constexpr float kLongerWordWeight = 0.5F;
constexpr size_t kMinPrefix = 3;
constexpr size_t kMaxLongerWords = 64;
constexpr size_t kMaxQueryWords = 32;
constexpr size_t kMaxWordBytes = 64;

constexpr uint32_t kGone = UINT32_MAX;

// ------------------------------------------------------------- words

enum class Kind : uint8_t { kSeparator, kLower, kUpper, kDigit, kOther };

constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (int c = 'a'; c <= 'z'; ++c) kinds[c] = Kind::kLower;
  for (int c = 'A'; c <= 'Z'; ++c) kinds[c] = Kind::kUpper;
  for (int c = '0'; c <= '9'; ++c) kinds[c] = Kind::kDigit;
  for (int c = 0x80; c < 256; ++c) kinds[c] = Kind::kOther;
  return kinds;
}();

Kind kind_of(char c) { return kKinds[static_cast<unsigned char>(c)]; }

// Calls take(word) for each word of `text`, lower-cased into `word`. In the
// body of a JSON literal (`escaped`), an escape sequence separates words.
template <class Take>
void for_each_word(std::string_view text, bool escaped, std::string& word, Take&& take) {
  word.clear();
  auto flush = [&] {
    if (word.empty()) return;
    take(std::string_view(word));
    word.clear();
  };
  Kind previous = Kind::kSeparator;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const Kind kind = kind_of(c);
    if (escaped && c == '\\') {
      i += i + 1 < n && text[i + 1] == 'u' ? 5 : 1;
      flush();
      previous = Kind::kSeparator;
      continue;
    }
    if (kind == Kind::kSeparator) {
      flush();
    } else if (kind == Kind::kUpper) {
      // getUser, v2Api | HTTPServer
      if (previous == Kind::kLower || previous == Kind::kDigit ||
          (previous == Kind::kUpper && i + 1 < n && kind_of(text[i + 1]) == Kind::kLower)) {
        flush();
      }
    }
    if (kind != Kind::kSeparator && word.size() < kMaxWordBytes) {
      word += kind == Kind::kUpper ? static_cast<char>(c - 'A' + 'a') : c;
    }
    previous = kind;
  }
  flush();
}

// The words of a query, each once, in order; at most kMaxQueryWords.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string word;
  for_each_word(query, false, word, [&words](std::string_view w) {
    if (words.size() < kMaxQueryWords && std::find(words.begin(), words.end(), w) == words.end()) {
      words.emplace_back(w);
    }
  });
  return words;
}

}  // namespace

// ------------------------------------------------------------- segments

// Words in a record's field (how often, at most 255), per field.
using FieldCounts = std::array<uint8_t, kFields>;

struct Posting {
  uint32_t doc;
  FieldCounts count;
};

// The words of some records (its docs, numbered in name order), sorted,
// each with the docs that hold it, in doc order.
struct SearchSegment {
  std::string terms;
  std::vector<uint32_t> term_start{0};     // per term, and the end
  std::vector<uint32_t> posting_start{0};  // per term, and the end
  std::vector<Posting> postings;
  std::vector<std::array<uint16_t, kFields>> lengths;  // per doc: words per field
  std::array<uint64_t, kFields> total_length{};

  size_t term_count() const { return term_start.size() - 1; }
  std::string_view term(size_t t) const {
    return std::string_view(terms).substr(term_start[t], term_start[t + 1] - term_start[t]);
  }
  std::span<const Posting> postings_of(size_t t) const {
    return std::span<const Posting>(postings).subspan(posting_start[t],
                                                      posting_start[t + 1] - posting_start[t]);
  }
  // The first term not before `word`.
  size_t lower_bound(std::string_view word) const {
    size_t low = 0;
    size_t high = term_count();
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (term(mid) < word) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }
  // The term `word`, or term_count().
  size_t find(std::string_view word) const {
    const size_t t = lower_bound(word);
    return t < term_count() && term(t) == word ? t : term_count();
  }
};

namespace {

// The words met while building a segment, numbered as met.
class Dictionary {
 public:
  uint32_t size() const { return static_cast<uint32_t>(start_.size() - 1); }
  std::string_view word(uint32_t id) const {
    return std::string_view(text_).substr(start_[id], start_[id + 1] - start_[id]);
  }
  // The number of `w`, numbered now when it is new.
  uint32_t intern(std::string_view w) {
    const uint32_t fresh = size();
    if (!table_.has_room_for(fresh + 1)) grow();
    const uint32_t known =
        table_.insert(fresh, [&](uint32_t id) { return id == fresh ? w : word(id); });
    if (known != NameIndex::kNone) return known;
    text_.append(w);
    start_.push_back(static_cast<uint32_t>(text_.size()));
    return fresh;
  }

 private:
  void grow() {
    table_ = NameIndex(std::max<size_t>(1024, 2 * size_t{size()}));
    for (uint32_t id = 0; id < size(); ++id) {
      (void)table_.insert(id, [this](uint32_t i) { return word(i); });
    }
  }

  std::string text_;
  std::vector<uint32_t> start_{0};
  NameIndex table_;
};

// A doc's word (dictionary number) and how often each field holds it.
struct DocWord {
  uint32_t word;
  FieldCounts count;
};

// Each doc's words, in the order they first appear in it, doc after doc
// (`doc_start` marks where each doc's words begin); count_words also writes
// the lengths of the docs' fields into the segment.
struct DocWords {
  std::vector<DocWord> words;
  std::vector<uint32_t> doc_start{0};
};

DocWords count_words(const State& state, std::span<const uint32_t> positions,
                     Dictionary& dictionary, SearchSegment& s) {
  DocWords docs;
  std::vector<uint32_t> last_doc;  // per word: the last doc that held it, plus one
  std::vector<uint32_t> at;        // per word: its place in docs.words for that doc
  std::string scratch;
  s.lengths.resize(positions.size());
  for (uint32_t doc = 0; doc < positions.size(); ++doc) {
    const Record& r = state.records[positions[doc]];
    for (size_t f = 0; f < kFields; ++f) {
      uint32_t length = 0;
      for_each_word(literal_body(r.field(kSearched[f])), true, scratch, [&](std::string_view w) {
        ++length;
        const uint32_t id = dictionary.intern(w);
        if (id >= last_doc.size()) {
          last_doc.resize(id + 1, 0);
          at.resize(id + 1, 0);
        }
        if (last_doc[id] != doc + 1) {
          last_doc[id] = doc + 1;
          at[id] = static_cast<uint32_t>(docs.words.size());
          docs.words.push_back({id, {}});
        }
        uint8_t& count = docs.words[at[id]].count[f];
        if (count < UINT8_MAX) ++count;
      });
      s.lengths[doc][f] = static_cast<uint16_t>(std::min<uint32_t>(length, UINT16_MAX));
      s.total_length[f] += s.lengths[doc][f];
    }
    docs.doc_start.push_back(static_cast<uint32_t>(docs.words.size()));
  }
  return docs;
}

// The words in byte order; each one's postings, in doc order.
void lay_out_postings(const Dictionary& dictionary, const DocWords& docs, SearchSegment& s) {
  std::vector<uint32_t> order(dictionary.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&dictionary](uint32_t a, uint32_t b) {
    return dictionary.word(a) < dictionary.word(b);
  });
  std::vector<uint32_t> rank(order.size());
  std::vector<uint32_t> next(order.size() + 1, 0);
  for (const DocWord& w : docs.words) ++next[w.word + 1];
  s.term_start.reserve(order.size() + 1);
  s.posting_start.reserve(order.size() + 1);
  for (uint32_t t = 0; t < order.size(); ++t) {
    rank[order[t]] = t;
    s.terms.append(dictionary.word(order[t]));
    s.term_start.push_back(static_cast<uint32_t>(s.terms.size()));
    s.posting_start.push_back(s.posting_start.back() + next[order[t] + 1]);
  }
  for (uint32_t t = 0; t < order.size(); ++t) next[t] = s.posting_start[t];
  s.postings.resize(docs.words.size());
  for (uint32_t doc = 0; doc + 1 < docs.doc_start.size(); ++doc) {
    for (uint32_t i = docs.doc_start[doc]; i < docs.doc_start[doc + 1]; ++i) {
      const DocWord& w = docs.words[i];
      s.postings[next[rank[w.word]]++] = {doc, w.count};
    }
  }
}

std::shared_ptr<const SearchSegment> build_segment(const State& state,
                                                   std::span<const uint32_t> positions) {
  auto segment = std::make_shared<SearchSegment>();
  Dictionary dictionary;
  const DocWords docs = count_words(state, positions, dictionary, *segment);
  lay_out_postings(dictionary, docs, *segment);
  return segment;
}

// The positions of `state` among `positions`, sorted by name.
void sort_by_name(const State& state, std::vector<uint32_t>& positions) {
  std::sort(positions.begin(), positions.end(), [&state](uint32_t a, uint32_t b) {
    return state.records[a].key() < state.records[b].key();
  });
}

// Whether the tool list shows `r`: a record it leaves out has no entry, and
// no search finds it.
bool listed(const Record& r) { return r.entry_size > 0; }

// Whether two records of states alive at once have the same entry: the same
// bytes of the same buffer (an empty entry may stand where the next begins).
bool same_entry(const Record& a, const Record& b) {
  return a.entry == b.entry && a.entry_size == b.entry_size;
}

const std::shared_ptr<const SearchSegment>& empty_segment() {
  static const auto empty = std::make_shared<const SearchSegment>();
  return empty;
}

}  // namespace

// ------------------------------------------------------------- the index

// What a query gathers: a score per global doc, the docs scored, and what
// scoring needs of the index.
struct SearchIndex::Scores {
  std::vector<float> score;
  std::vector<uint32_t> touched;
};

SearchIndex SearchIndex::build(const Snapshot& c) {
  SearchIndex index(c);
  const State& state = *c.state();
  std::vector<uint32_t> positions;
  positions.reserve(state.records.size());
  for (uint32_t i = 0; i < state.records.size(); ++i) {
    if (listed(state.records[i])) positions.push_back(i);
  }
  sort_by_name(state, positions);
  index.base_ = build_segment(state, positions);
  index.delta_ = empty_segment();
  index.base_position_ = positions;
  index.doc_of_position_.assign(state.records.size(), kGone);
  for (uint32_t doc = 0; doc < positions.size(); ++doc) {
    index.doc_of_position_[positions[doc]] = doc;
  }
  index.count_lengths();
  return index;
}

SearchIndex SearchIndex::updated(const Snapshot& next) const {
  if (indexes(next)) return *this;
  const State& before = *snapshot_.state();
  const State& after = *next.state();
  const uint32_t base_docs = static_cast<uint32_t>(base_position_.size());
  SearchIndex index(next);
  index.base_ = base_;
  index.base_position_.assign(base_docs, kGone);
  index.doc_of_position_.assign(after.records.size(), kGone);
  std::vector<uint32_t> fresh;  // positions of records that the base does not hold
  size_t expected = 0;          // where `before` holds the next record when nothing moved
  for (uint32_t i = 0; i < after.records.size(); ++i) {
    const Record& r = after.records[i];
    // The record of the same name in `before`, and whether it is the same.
    const Record* named = nullptr;
    bool same = false;
    if (expected < before.records.size() && same_entry(before.records[expected], r)) {
      named = &before.records[expected];
      same = true;
    } else if ((named = before.find(r.key())) != nullptr) {
      same = same_entry(*named, r) || named->block_text() == r.block_text();
    }
    if (named != nullptr) expected = static_cast<size_t>(named - before.records.data()) + 1;
    if (same) {
      const uint32_t doc = doc_of_position_[expected - 1];
      if (doc < base_docs) {
        index.base_position_[doc] = i;
        index.doc_of_position_[i] = doc;
        continue;
      }
    }
    if (listed(r)) fresh.push_back(i);
  }
  index.gone_ = static_cast<uint32_t>(
      std::count(index.base_position_.begin(), index.base_position_.end(), kGone));
  const size_t docs = base_docs - index.gone_ + fresh.size();
  if ((fresh.size() + index.gone_) * 8 > docs) return build(next);
  sort_by_name(after, fresh);
  index.delta_ = build_segment(after, fresh);
  for (uint32_t doc = 0; doc < fresh.size(); ++doc) {
    index.doc_of_position_[fresh[doc]] = base_docs + doc;
  }
  index.delta_position_ = std::move(fresh);
  index.count_lengths();
  return index;
}

void SearchIndex::count_lengths() {
  std::array<uint64_t, kFields> total = delta_->total_length;
  for (size_t f = 0; f < kFields; ++f) total[f] += base_->total_length[f];
  for (uint32_t doc = 0; doc < base_position_.size(); ++doc) {
    if (base_position_[doc] != kGone) continue;
    for (size_t f = 0; f < kFields; ++f) total[f] -= base_->lengths[doc][f];
  }
  docs_ = base_position_.size() - gone_ + delta_position_.size();
  for (size_t f = 0; f < kFields; ++f) {
    average_length_[f] = docs_ == 0 ? 0.0F : static_cast<float>(total[f]) / docs_;
  }
}

bool SearchIndex::held_by_doc_alive(std::span<const Posting> base_postings) const {
  return gone_ == 0 ||
         std::any_of(base_postings.begin(), base_postings.end(),
                     [this](const Posting& p) { return base_position_[p.doc] != kGone; });
}

uint32_t SearchIndex::position_of(uint32_t doc) const {
  return doc < base_position_.size() ? base_position_[doc]
                                     : delta_position_[doc - base_position_.size()];
}

bool SearchIndex::named_before(uint32_t a, uint32_t b) const {
  const State& state = *snapshot_.state();
  return state.records[a].key() < state.records[b].key();
}

void SearchIndex::score_term(std::string_view term, float weight, Scores& scores) const {
  // The term's postings in the base, then in the delta.
  const std::array<const SearchSegment*, 2> segments = {base_.get(), delta_.get()};
  std::array<std::span<const Posting>, 2> postings{};
  size_t holding = 0;  // docs alive that hold the term
  for (size_t i = 0; i < 2; ++i) {
    const size_t t = segments[i]->find(term);
    if (t == segments[i]->term_count()) continue;
    postings[i] = segments[i]->postings_of(t);
    holding += postings[i].size();
  }
  if (gone_ > 0) {
    for (const Posting& p : postings[0]) holding -= base_position_[p.doc] == kGone ? 1 : 0;
  }
  if (holding == 0) return;
  const float n = static_cast<float>(docs_);
  const float df = static_cast<float>(holding);
  const float idf = std::log(1.0F + (n - df + 0.5F) / (df + 0.5F));
  for (size_t i = 0; i < 2; ++i) {
    const uint32_t first_doc = i == 0 ? 0 : static_cast<uint32_t>(base_position_.size());
    for (const Posting& p : postings[i]) {
      if (i == 0 && base_position_[p.doc] == kGone) continue;
      float weighted = 0;
      for (size_t f = 0; f < kFields; ++f) {
        if (p.count[f] == 0) continue;
        const float length = segments[i]->lengths[p.doc][f];
        const float norm =
            average_length_[f] > 0 ? 1 - kB[f] + kB[f] * length / average_length_[f] : 1;
        weighted += kFieldWeight[f] * p.count[f] / norm;
      }
      float& score = scores.score[first_doc + p.doc];
      if (score == 0) scores.touched.push_back(first_doc + p.doc);
      score += weight * idf * weighted * (kK1 + 1) / (weighted + kK1);
    }
  }
}

void SearchIndex::score_word(std::string_view word, float weight, Scores& scores) const {
  // The word itself, and the words that begin with it (or with its stem).
  std::string_view root = word;
  if (word.size() > kMinPrefix && word.back() == 's') root.remove_suffix(1);
  std::vector<std::string_view> terms;
  if (root.size() >= kMinPrefix) {
    for (const SearchSegment* segment : {base_.get(), delta_.get()}) {
      size_t taken = 0;
      for (size_t t = segment->lower_bound(root);
           taken < kMaxLongerWords && t < segment->term_count() &&
           segment->term(t).starts_with(root);
           ++t) {
        if (segment == base_.get() && !held_by_doc_alive(segment->postings_of(t))) continue;
        terms.push_back(segment->term(t));
        ++taken;
      }
    }
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    if (terms.size() > kMaxLongerWords) terms.resize(kMaxLongerWords);
  }
  if (std::find(terms.begin(), terms.end(), word) == terms.end()) terms.push_back(word);
  for (std::string_view term : terms) {
    score_term(term, term == word ? weight : weight * kLongerWordWeight, scores);
  }
}

std::vector<uint32_t> SearchIndex::first_by_name(size_t limit,
                                                 std::span<const uint32_t> skip) const {
  std::vector<uint32_t> first;
  size_t b = 0;
  size_t d = 0;
  auto skipped = [&skip](uint32_t position) {
    return std::find(skip.begin(), skip.end(), position) != skip.end();
  };
  while (first.size() < limit) {
    while (b < base_position_.size() &&
           (base_position_[b] == kGone || skipped(base_position_[b]))) {
      ++b;
    }
    while (d < delta_position_.size() && skipped(delta_position_[d])) ++d;
    const bool base_left = b < base_position_.size();
    const bool delta_left = d < delta_position_.size();
    if (!base_left && !delta_left) break;
    if (base_left && (!delta_left || named_before(base_position_[b], delta_position_[d]))) {
      first.push_back(base_position_[b++]);
    } else {
      first.push_back(delta_position_[d++]);
    }
  }
  return first;
}

std::vector<Found> SearchIndex::search(std::string_view query, size_t limit,
                                       std::span<const std::string_view> leave_out) const {
  const State& state = *snapshot_.state();
  std::string storage;
  std::vector<uint32_t> left_out;  // positions
  for (std::string_view name : leave_out) {
    if (const Record* r = state.find(name_key(name, storage))) {
      left_out.push_back(static_cast<uint32_t>(r - state.records.data()));
    }
  }
  std::vector<uint32_t> ranked;  // positions
  const Record* exact = state.find(name_key(query, storage));
  if (exact != nullptr && listed(*exact)) {
    const uint32_t position = static_cast<uint32_t>(exact - state.records.data());
    if (std::find(left_out.begin(), left_out.end(), position) == left_out.end()) {
      ranked.push_back(position);
      left_out.push_back(position);  // listed once
    }
  }
  const std::vector<std::string> words = query_words(query);
  if (words.empty()) {
    for (uint32_t position : first_by_name(limit, left_out)) ranked.push_back(position);
  } else {
    Scores scores;
    scores.score.assign(base_position_.size() + delta_position_.size(), 0.0F);
    for (const std::string& word : words) score_word(word, 1.0F, scores);
    std::vector<std::pair<float, uint32_t>> scored;  // score, position
    scored.reserve(scores.touched.size());
    for (uint32_t doc : scores.touched) {
      const uint32_t position = position_of(doc);
      if (std::find(left_out.begin(), left_out.end(), position) != left_out.end()) continue;
      scored.emplace_back(scores.score[doc], position);
    }
    const size_t wanted = std::min(scored.size(), limit - std::min(limit, ranked.size()));
    std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(wanted), scored.end(),
                      [this](const auto& a, const auto& b) {
                        if (a.first != b.first) return a.first > b.first;
                        return named_before(a.second, b.second);
                      });
    for (size_t i = 0; i < wanted; ++i) ranked.push_back(scored[i].second);
  }
  if (ranked.size() > limit) ranked.resize(limit);
  std::vector<Found> found;
  found.reserve(ranked.size());
  for (uint32_t position : ranked) {
    const Record& r = state.records[position];
    found.push_back({r.field(kNameField), r.field(kSearched[kSummary]),
                     r.field(kSearched[kDescription]), r.field(field_index<&Api::method>()),
                     r.entry_text()});
  }
  return found;
}

}  // namespace veltrane::store
