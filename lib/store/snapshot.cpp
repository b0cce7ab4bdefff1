/*
 * Answers reads of one catalogue state and wraps the functions that make new states. Each Snapshot
 * holds a shared pointer to a const State, so the reads change nothing and need no lock. Lookups
 * by name turn the name into a key and ask the state's index; listings and filters walk the
 * records in order. load(), with_records() and without_record() leave the work to the state
 * functions and put what comes back in a new handle.
 */
#include "store/snapshot.h"

#include <algorithm>
#include <array>
#include <utility>

#include "store/internal/snapshot_load.h"
#include "store/internal/snapshot_state.h"
#include "store/record_block.h"

namespace veltrane::store {
namespace {

// The fields that query() looks into.
constexpr std::array kQueried = {kNameField, field_index<&Api::description>(),
                                 field_index<&Api::summary>()};

// Whether the runs hold exactly `text`.
bool same_text(const std::vector<std::string_view>& runs, std::string_view text) {
  for (std::string_view run : runs) {
    // The prefix check also keeps remove_prefix() within bounds. Runs "ab" and "cd" against
    // "abcde" leave "cde", then "e", so the result is false; against "abcd" nothing is left and it
    // is true.
    if (!text.starts_with(run)) return false;
    text.remove_prefix(run.size());
  }
  return text.empty();
}

// The records of `c` named exactly as one of `names`.
std::vector<const Record*> named_records(const State& c, std::span<const std::string_view> names) {
  // The pointers lead into `c.records` and last only as long as that state. Names without a record
  // add nothing; a repeated name adds its pointer again, which the membership tests of the callers
  // tolerate.
  std::vector<const Record*> found;
  std::string storage;
  for (std::string_view name : names) {
    if (const Record* r = c.find(name_key(name, storage))) found.push_back(r);
  }
  return found;
}

}  // namespace

std::string_view ListedRecord::entry() const { return record_.entry_text(); }

std::string_view ListedRecord::field(size_t i) const { return record_.field(i); }

Snapshot::Snapshot(std::shared_ptr<const State> state) : state_(std::move(state)) {}

uint64_t Snapshot::size() const { return state_->records.size(); }

uint64_t Snapshot::listed_size(std::span<const std::string_view> names) const {
  const State& c = *state_;
  uint64_t listed = 0;
  for (const Record& r : c.records) listed += r.entry_size > 0 ? 1 : 0;
  std::string storage;
  for (std::string_view name : names) {
    const Record* r = c.find(name_key(name, storage));
    // A record without an entry was not counted above, so it must not be subtracted here.
    if (r != nullptr && r->entry_size > 0) --listed;
  }
  return listed;
}

uint64_t Snapshot::entry_bytes() const { return state_->entry_bytes; }

bool Snapshot::contains(std::string_view name) const {
  std::string storage;
  return state_->find(name_key(name, storage)) != nullptr;
}

std::optional<Api> Snapshot::get(std::string_view name, bool with_schema) const {
  std::string storage;
  const Record* r = state_->find(name_key(name, storage));
  if (r == nullptr) return std::nullopt;
  return api_of_block(r->block_text(), r->value, with_schema);
}

std::vector<Api> Snapshot::query(std::string_view filter, uint64_t skip, uint64_t take) const {
  std::vector<Api> page;
  // The loop tests the size only after adding a record, so a `take` of 0 would otherwise return
  // one.
  if (take == 0) return page;
  for (const Record& r : state_->records) {
    if (!std::any_of(kQueried.begin(), kQueried.end(), [&](size_t i) {
          return field_contains(r.block_text(), r.value, i, filter);
        })) {
      continue;
    }
    // Only matches get this far, so `skip` counts matches, not records. With matches at records 0,
    // 3, 5 and 8, a skip of 1 and a take of 2 give 3 and 5, and the walk stops before 8.
    if (skip > 0) {
      --skip;
      continue;
    }
    page.push_back(api_of_block(r.block_text(), r.value, true));
    if (page.size() >= take) break;
  }
  return page;
}

std::span<const std::string_view> Snapshot::text_runs() const { return state_->text_runs; }

std::span<const std::string_view> Snapshot::entry_runs() const { return state_->entry_runs; }

std::vector<std::string_view> Snapshot::entry_runs_without(
    std::span<const std::string_view> names) const {
  const State& c = *state_;
  const std::vector<const Record*> left_out = named_records(c, names);
  // With nothing to leave out, the state's ready-made runs serve and the records need no walk.
  if (left_out.empty()) return {c.entry_runs.begin(), c.entry_runs.end()};
  std::vector<std::string_view> runs;
  EntryRuns entries(runs);
  for (const Record& r : c.records) {
    // Compares addresses, so `r` must stay a reference into the state's table; a copy would match
    // nothing.
    if (std::find(left_out.begin(), left_out.end(), &r) != left_out.end()) {
      entries.skip();
    } else {
      entries.add(r);
    }
  }
  return runs;
}

void Snapshot::for_each_listed(std::span<const std::string_view> names,
                                const std::function<void(const ListedRecord&)>& visit) const {
  const std::vector<const Record*> left_out = named_records(*state_, names);
  for (const Record& r : state_->records) {
    if (r.entry_size == 0) continue;  // listed with no entry
    // The ListedRecord is a temporary that ends with the call: a visitor may keep a copy of it,
    // but not its address.
    if (std::find(left_out.begin(), left_out.end(), &r) == left_out.end()) visit(ListedRecord(r));
  }
}

bool Snapshot::holds_text(std::string_view text) const {
  // Comparing sizes first spares reading the bytes of a text of another length.
  return text.size() == state_->text_bytes && same_text(state_->text_runs, text);
}

Result<Snapshot> load(Bytes&& text, const Snapshot* previous, const EntryRenderer& render) {
  // `previous` is needed only during the call: a state that keeps its entries also takes a share
  // in the buffers that hold them.
  auto loaded = load_state(std::move(text), previous ? previous->state_.get() : nullptr, render);
  if (!loaded) return std::move(loaded).error();
  return Snapshot(std::move(*loaded));
}

Result<Snapshot> with_records(const Snapshot& base, std::span<const Api> apis,
                               const EntryRenderer& render) {
  auto changed = with_records_state(*base.state_, apis, render);
  if (!changed) return std::move(changed).error();
  return Snapshot(std::move(*changed));
}

Snapshot without_record(const Snapshot& base, std::string_view name) {
  // Passes the shared pointer rather than the bare state, so that the same state can come back
  // when no record has the name.
  return Snapshot(without_record_state(base.state_, name));
}

}  // namespace veltrane::store
