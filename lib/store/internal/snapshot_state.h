// snapshot_state: what a Snapshot handle holds (snapshot.h), and the
// states derived from one by a change.
//
// A State is the records of one state of the catalogue in file order, each
// a Record: where its block (record_block.h) and its tool-list entry lie,
// in buffers that the state keeps alive and shares with the states derived
// from it or from which it derives. Beside them: the index by name, and the
// store file's text and the joined entries as runs of bytes.
//
// with_records_state and without_record_state derive a state by one change,
// copying the table of records but no record's bytes; compacted() copies a
// state whose bytes lie scattered (or hold much that is no longer used)
// into fresh buffers. snapshot_load.h builds a state from a file's text.
//
// A State is immutable once published (held by a StatePtr) and readable
// from any thread at once; one is built by one thread. Rendered is scratch
// for one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/memory.h"
#include "common/result.h"
#include "record/api.h"
#include "store/snapshot.h"
#include "store/internal/name_index.h"
#include "store/record_block.h"

namespace veltrane::store {

// Records keep 32-bit sizes: a block or entry beyond 4 GiB is refused.
inline constexpr std::string_view kTooLarge = "the record is too large (more than 4 GiB of JSON)";
bool fits_in_record(std::string_view block, std::string_view entry);

// A record's block and entry, rendered from its texts. One per thread; the
// buffers are kept from record to record.
struct Rendered {
  ApiText text;
  std::string block;
  std::string entry;
  std::string warning;  // empty when there is none
  ValueOffsets value{};

  // Renders the block and the entry of `text`.
  void render(const EntryRenderer& renderer);
};

using Buffer = std::shared_ptr<const Bytes>;

// A record: where its block and its entry are. Both stay where they were
// written (the file text as read, or the buffer of the change that made the
// record), so a new state shares them with the one it derives from.
struct Record {
  const char* block;
  const char* entry;
  uint32_t block_size;
  uint32_t entry_size;
  ValueOffsets value;
  // The block follows the previous record's block and ",\n" in one buffer;
  // the entry follows the previous record's entry and ',' in one buffer.
  bool block_joined;
  bool entry_joined;

  std::string_view block_text() const { return {block, block_size}; }
  std::string_view entry_text() const { return {entry, entry_size}; }
  std::string_view field(size_t i) const { return field_text(block_text(), value, i); }
  std::string_view key() const { return literal_body(field(kNameField)); }
};

// Builds the joined entries as runs, record by record: an entry that
// follows the one added before it and ',' in one buffer extends the last
// run, any other starts a run of its own after a ",". An empty entry (the
// renderer's word that the list leaves the record out) adds nothing.
class EntryRuns {
 public:
  explicit EntryRuns(std::vector<std::string_view>& runs) : runs_(runs) {}
  void add(const Record& r);
  // The next record's entry starts a run of its own.
  void skip() { previous_added_ = false; }

 private:
  std::vector<std::string_view>& runs_;
  bool previous_added_ = false;
};

struct State {
  std::vector<Record, PageAllocator<Record>> records;  // in file order
  NameIndex index;
  // What the records point into: the buffers holding their blocks, and
  // those holding their entries (a change's buffer holds both).
  std::vector<Buffer> block_buffers;
  std::vector<Buffer> entry_buffers;
  // The store file's text and the joined entries (EntryRuns), as runs of
  // bytes that lie together in memory.
  std::vector<std::string_view> text_runs;
  std::vector<std::string_view> entry_runs;
  uint64_t text_bytes = 0;
  uint64_t entry_bytes = 0;

  // The record of name key `name_key`, or null.
  const Record* find(std::string_view name_key) const;
  // Indexes the records by name; false (the index incomplete) at the first
  // name that repeats.
  bool build_index();
  // Derives the runs from the records.
  void build_runs();
  // Whether the records lie scattered over many buffers or the buffers
  // hold much that is no longer used: then a copy into fresh buffers pays.
  bool fragmented() const;
};

using StatePtr = std::shared_ptr<const State>;

// The records of `c` in two fresh buffers (blocks, entries), indexed and
// with their runs. A repeated name keeps the place of its first record and
// the content of its last.
StatePtr recomposed(const State& c);

// `c` itself, or recomposed when it has become fragmented.
StatePtr compacted(std::shared_ptr<State> c);

// `base` with each of `apis` stored in turn: in the place of the record of
// its name, or last. The new blocks and entries share one buffer of their
// own; everything else is shared with `base`. Logs the renderer's warnings
// in order. Error: a record is too large to keep.
Result<StatePtr> with_records_state(const State& base, std::span<const Api> apis,
                                    const EntryRenderer& render);

// `base` without the record named `name`; `base` itself when there is none.
StatePtr without_record_state(const StatePtr& base, std::string_view name);

}  // namespace veltrane::store
