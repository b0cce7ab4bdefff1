// snapshot: one state of the catalogue in memory, as api_store
// publishes it. The records are kept in file order, each as its block of the
// store file's text (the pretty layout of the store file) plus the tool-list
// entry that the EntryRenderer made for it, with an index by name.
//
// A state is built from a store file's text (load) or derived from another
// by one change (with_records, without_record). Derived states
// share the bytes of unchanged records with their origin, so a change copies
// the record table once, not the text; when the bytes lie scattered, a state
// is copied into fresh buffers. Reading a record parses its block back.
//
// A Snapshot is a handle: cheap to copy, immutable, readable from any
// thread at once. The state lives while a handle to it does.
//
// Behind this header: record_block.h (the text of a stored record: how it
// is written, found in a file and read back), name_index.h (the index by
// name), snapshot_state.h (the states and the changes that derive them,
// compaction), snapshot_load.h (loading a file's text, in parallel);
// beside it, search_index.h (the search index of a state's words).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/memory.h"
#include "common/result.h"
#include "record/api.h"

namespace veltrane::store {

// How the tool list shows records.
struct EntryRenderer {
  // Appends the entry of one record to `entry`, or nothing to leave the
  // record out of the joined entries; when the record is listed otherwise
  // than stored (or not at all), appends the text of a WARN line that tells
  // to `warning`. May run on several threads at once (a large file is
  // loaded in parallel).
  std::function<void(const ApiText& record, std::string& entry, std::string& warning)> render;
  // Logs one such warning. Called on the calling thread once a load or
  // change is done, for each record it rendered, in file order (a load that
  // fails: for the records read before the error).
  std::function<void(std::string_view warning)> warn;
};

struct State;
struct Record;

// One record as a listing reads it: its entry, and the texts of its
// fields. Valid while the Snapshot it came from is held.
class ListedRecord {
 public:
  std::string_view entry() const;
  // The JSON text of the value of field `Member` (of Api::kFields), as
  // the store file holds it.
  template <auto Member>
  std::string_view field() const {
    return field(field_index<Member>());
  }

 private:
  friend class Snapshot;
  explicit ListedRecord(const Record& record) : record_(record) {}
  std::string_view field(size_t i) const;

  const Record& record_;
};

class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const State> state);

  uint64_t size() const;
  // The records that have an entry, not counting those named exactly as one
  // of `names`.
  uint64_t listed_size(std::span<const std::string_view> names = {}) const;
  // The bytes of all entries joined by ','.
  uint64_t entry_bytes() const;
  // Whether a record is named exactly `name`.
  bool contains(std::string_view name) const;
  // A copy of the record named exactly `name`; `with_schema` false leaves
  // its schema unset.
  std::optional<Api> get(std::string_view name, bool with_schema) const;
  // Copies of the records whose name, description or summary contains
  // `filter` (bytes, case-sensitive), in record order: the first `skip`
  // matches passed over, at most `take` of the following ones.
  std::vector<Api> query(std::string_view filter, uint64_t skip, uint64_t take) const;
  // The store file's text of this state, as a few runs of bytes.
  std::span<const std::string_view> text_runs() const;
  // The entries of all records joined by ',' (but the empty ones), as a few
  // runs of bytes.
  std::span<const std::string_view> entry_runs() const;
  // The same, leaving out the records named exactly as one of `names`; the
  // runs still point into this state's bytes.
  std::vector<std::string_view> entry_runs_without(std::span<const std::string_view> names) const;
  // Calls visit(record) for each record with an entry, in order, leaving
  // out the records named exactly as one of `names`.
  void for_each_listed(std::span<const std::string_view> names,
                       const std::function<void(const ListedRecord&)>& visit) const;
  // Keeps this state, and so the bytes of its runs, alive while held.
  std::shared_ptr<const void> owner() const { return state_; }
  // The state itself, for the store's own modules (snapshot_state.h).
  const std::shared_ptr<const State>& state() const { return state_; }
  // Whether `text` is exactly this state's store file text.
  bool holds_text(std::string_view text) const;

 private:
  friend Result<Snapshot> load(Bytes&& text, const Snapshot* previous,
                                const EntryRenderer& render);
  friend Result<Snapshot> with_records(const Snapshot& base, std::span<const Api> apis,
                                        const EntryRenderer& render);
  friend Snapshot without_record(const Snapshot& base, std::string_view name);

  std::shared_ptr<const State> state_;
};

// Reads a store file's text (the records of a repeated name: the last one
// in the place of the first). Records whose blocks `previous` holds byte for
// byte keep their entries; the others are decoded and rendered. Error: the
// JSON reader's message (ending with the position in the file), "stream did
// not contain valid UTF-8", or a record too large to keep (over 4 GiB).
Result<Snapshot> load(Bytes&& text, const Snapshot* previous, const EntryRenderer& render);

// `base` with each of `apis` stored in turn: in the place of the record of its
// name, or last (a name repeated in `apis` keeps its last record, in the place
// of its first). Error: a record is too large to keep; nothing is stored.
Result<Snapshot> with_records(const Snapshot& base, std::span<const Api> apis,
                               const EntryRenderer& render);

// `base` without the record named `name`; `base` itself when there is none.
Snapshot without_record(const Snapshot& base, std::string_view name);

}  // namespace veltrane::store
