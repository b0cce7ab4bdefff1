#include "store/internal/snapshot_load.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/json.h"
#include "json/record.h"

namespace veltrane::store {
namespace {

// What loading a run of blocks produced, in file order. Offsets into the
// part's own buffers, which grow while it is built.
struct LoadedPart {
  struct Item {
    uint64_t block;            // in the source text when in_source, else in `rendered`
    uint64_t entry;            // in `entries`, unless reused_entry is set
    const char* reused_entry;  // an entry of the previous snapshot
    uint32_t block_size;
    uint32_t entry_size;
    ValueOffsets value;
    bool in_source;     // the source holds the block exactly as written
    bool entry_joined;  // the entry follows the previous item's and ','
  };
  std::vector<Item, PageAllocator<Item>> items;
  Bytes rendered;
  Bytes entries;  // new entries, joined by ','
  bool failed = false;
  std::string error;                  // why, when it is known (a text read as a list)
  std::vector<std::string> warnings;  // of the records rendered, in order
  const Record* last_reused = nullptr;

  // Adds a new entry; returns its offset.
  uint64_t add_entry(std::string_view entry) {
    if (!entries.empty()) entries.push_back(',');
    uint64_t at = entries.size();
    entries.append(entry);
    return at;
  }
  bool last_was_new() const { return !items.empty() && items.back().reused_entry == nullptr; }
  bool last_was_rendered() const { return !items.empty() && !items.back().in_source; }
};

// Room in `part` for the records of `bytes` of text, so that its buffers
// never grow (a copy and fresh page faults each time). Entries are shorter
// than their records' text; rendered blocks (pretty, from a compact file)
// may be twice as long. Room never written to costs no memory.
void reserve_for_text(LoadedPart& part, size_t bytes) {
  part.entries.reserve(bytes + 64);
  part.rendered.reserve(2 * bytes + 64);
}

// Adds the record that `rendered` holds to `part`: its block kept where it
// stands in the source when the source holds exactly it, and its entry.
void add_rendered(LoadedPart& part, const Rendered& rendered,
                  std::optional<std::string_view> source_block, uint64_t source_offset) {
  const std::string_view block = rendered.block;
  const std::string_view entry = rendered.entry;
  if (!fits_in_record(block, entry)) {
    part.failed = true;
    part.error = kTooLarge;
    return;
  }
  LoadedPart::Item item{};
  item.value = rendered.value;
  if (source_block && *source_block == block) {
    item.in_source = true;
    item.block = source_offset;
  } else {
    // Rendered blocks one after the other are joined as in the file, so
    // that they read as one run.
    if (part.last_was_rendered()) part.rendered.append(kBlockSeparator);
    item.block = part.rendered.size();
    part.rendered.append(block);
  }
  item.block_size = static_cast<uint32_t>(block.size());
  item.entry_size = static_cast<uint32_t>(entry.size());
  item.entry_joined = part.last_was_new();
  item.entry = part.add_entry(entry);
  part.items.push_back(item);
  part.last_reused = nullptr;
  if (!rendered.warning.empty()) part.warnings.push_back(rendered.warning);
}

// Logs the warnings of the records that `parts` rendered, in file order.
void warn_of(const std::vector<LoadedPart>& parts, const EntryRenderer& renderer) {
  for (const LoadedPart& part : parts) {
    for (const std::string& warning : part.warnings) renderer.warn(warning);
  }
}

// Loads the blocks of `layout` that begin in [from, to) of its inner text
// into `part`: a block that `previous` holds byte for byte keeps its entry;
// any other is decoded on its own. Marks the part failed at the first block
// that is not framed as a block or does not read as exactly one record.
void load_blocks(std::string_view text, const BlockLayout& layout, size_t from, size_t to,
                 const State* previous, const EntryRenderer& render, LoadedPart& part) {
  // Records take a few hundred bytes or more; a table that runs short
  // doubles (copies of small items).
  part.items.reserve((to - from) / 384 + 16);
  if (previous == nullptr) reserve_for_text(part, to - from);
  json::RecordDecoder<ApiText> decoder;
  Rendered rendered;
  const bool framed = layout.for_each_block(from, to, [&](std::string_view block) {
    const uint64_t offset = static_cast<uint64_t>(block.data() - text.data());
    if (block.size() > UINT32_MAX) return false;
    if (previous != nullptr) {
      // Files keep their order: the record after the last one kept is the
      // likely match, checked before a lookup by name.
      const Record* end = previous->records.data() + previous->records.size();
      const Record* known =
          part.last_reused != nullptr ? part.last_reused + 1 : previous->records.data();
      if (known == end || known->block_text() != block) {
        auto key = block_name_key(block);
        known = key ? previous->find(*key) : nullptr;
      }
      if (known != nullptr && known->block_text() == block) {
        bool joined =
            part.last_reused != nullptr && known == part.last_reused + 1 && known->entry_joined;
        part.items.push_back({offset, 0, known->entry, known->block_size, known->entry_size,
                              known->value, true, joined});
        part.last_reused = known;
        return true;
      }
    }
    if (!decoder.decode(block, rendered.text)) return false;
    rendered.render(render);
    add_rendered(part, rendered, block, offset);
    return !part.failed;
  });
  if (!framed) part.failed = true;
}

// Threads for decoding `bytes` of blocks with nothing to reuse.
size_t loader_threads(size_t bytes) {
  constexpr size_t kBytesPerThread = size_t{1} << 20;
  size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(bytes / kBytesPerThread, 1, std::min<size_t>(cores, 8));
}

// Runs run(t) for each share t < `threads`: the first here, the others on
// threads of their own (here as well when none can be had); returns when
// all are done.
template <class Run>
void run_shares(size_t threads, Run&& run) {
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run, t);
    } catch (const std::exception&) {
      run(t);
    }
  }
  run(0);
  for (std::thread& helper : helpers) helper.join();
}

// Loads the blocks of `layout`; nothing when one does not read. Each thread
// takes the blocks that begin in its share of the bytes, and finds them
// itself.
std::optional<std::vector<LoadedPart>> load_layout(std::string_view text, const BlockLayout& layout,
                                                   const State* previous,
                                                   const EntryRenderer& render) {
  // Decoding every block is the bulk of a first load: spread it over the
  // cores. A reload takes most blocks over unchanged and runs on one.
  const size_t bytes = layout.inner().size();
  size_t threads = previous == nullptr ? loader_threads(bytes) : 1;
  std::vector<LoadedPart> parts(threads);
  run_shares(threads, [&](size_t t) {
    load_blocks(text, layout, bytes * t / threads, bytes * (t + 1) / threads, previous, render,
                parts[t]);
  });
  for (const LoadedPart& part : parts) {
    if (part.failed) return std::nullopt;
  }
  return parts;
}

// The snapshot of loaded parts. The blocks stay where they are: in the
// source, which the state keeps when it holds any of them as written, and in
// the parts' buffers of rendered blocks; the entries in the parts' buffers
// (and the previous snapshot's, for entries kept). Records scattered over
// many runs are then copied into fresh buffers (compacted).
StatePtr assemble(Bytes&& source, std::vector<LoadedPart>& parts, const State* previous) {
  size_t total = 0;
  bool any_in_source = false;
  for (const LoadedPart& part : parts) {
    total += part.items.size();
    for (const LoadedPart::Item& item : part.items) any_in_source |= item.in_source;
  }
  auto entry_of = [](const LoadedPart& part, const LoadedPart::Item& item) {
    return item.reused_entry != nullptr ? item.reused_entry : part.entries.data() + item.entry;
  };
  auto built = std::make_shared<State>();
  State& c = *built;
  c.records.reserve(total);
  const LoadedPart::Item* before = nullptr;  // the item of the record before
  for (const LoadedPart& part : parts) {
    for (const LoadedPart::Item& item : part.items) {
      const bool first_of_part = &item == part.items.data();
      // Blocks in the source follow each other there; rendered ones within
      // their part.
      const bool block_joined = before != nullptr && before->in_source == item.in_source &&
                                (item.in_source || !first_of_part);
      const char* base = item.in_source ? source.data() : part.rendered.data();
      c.records.push_back({base + item.block, entry_of(part, item), item.block_size,
                           item.entry_size, item.value, block_joined,
                           !first_of_part && item.entry_joined});
      before = &item;
    }
  }
  if (any_in_source) c.block_buffers.push_back(std::make_shared<const Bytes>(std::move(source)));
  for (LoadedPart& part : parts) {
    if (!part.rendered.empty()) {
      c.block_buffers.push_back(std::make_shared<const Bytes>(std::move(part.rendered)));
    }
    if (!part.entries.empty()) {
      c.entry_buffers.push_back(std::make_shared<const Bytes>(std::move(part.entries)));
    }
  }
  if (previous != nullptr) {
    // They hold the entries kept.
    c.entry_buffers.insert(c.entry_buffers.end(), previous->entry_buffers.begin(),
                           previous->entry_buffers.end());
  }
  // A repeated name: start over in fresh buffers.
  if (!c.build_index()) return recomposed(c);
  c.build_runs();
  return compacted(std::move(built));
}

// Where the records that a thread read from a text in any layout begin:
// the first of them and the one after the last (npos: none, and the end of
// the array).
struct ListShare {
  size_t first = std::string_view::npos;
  size_t next = std::string_view::npos;
};

// Loads the records of `text`, a JSON array of records in any layout, that
// begin in [from, to) into `part`. The first share reads from the array's
// opening; any other from the first '{' in its share that reads as a whole
// record, which the shares before must then end at. Marks the part failed,
// with the reader's message, at the first record that does not read.
void load_records(std::string_view text, size_t from, size_t to, const EntryRenderer& render,
                  LoadedPart& part, ListShare& share) {
  part.items.reserve((to - from) / 256 + 16);
  reserve_for_text(part, to - from);
  json::RecordListDecoder<ApiText> list;
  Rendered rendered;
  auto fail = [&] {
    part.failed = true;
    part.error = list.error();
  };
  auto add = [&] {
    rendered.render(render);
    add_rendered(part, rendered, std::nullopt, 0);
  };
  bool have_record = false;  // read while finding where to begin, not added yet
  if (from == 0) {
    list.start(text);
  } else {
    for (size_t at = from;; ++at) {
      at = text.find('{', at);
      if (at >= to) return;  // no record begins in this share
      list.start_at(text, at);
      if (list.advance() && list.read(rendered.text)) {
        share.first = at;
        have_record = true;
        break;
      }
    }
  }
  while (!part.failed) {
    if (!have_record) {
      if (!list.advance()) return list.ok() ? void() : fail();
      if (list.pos() >= to) {
        share.next = list.pos();
        return;
      }
      if (share.first == std::string_view::npos) share.first = list.pos();
      if (!list.read(rendered.text)) return fail();
    }
    have_record = false;
    add();
  }
}

// The records of `text`, a JSON array of records in any layout, loaded by
// `threads` threads, each taking the records that begin in its share of
// the bytes. Nothing when a record does not read or when a share began
// amid a record, so that the shares do not meet.
std::optional<std::vector<LoadedPart>> load_list(std::string_view text, size_t threads,
                                                 const EntryRenderer& render) {
  std::vector<LoadedPart> parts(threads);
  std::vector<ListShare> shares(threads);
  auto bounds = [&](size_t t) { return text.size() * t / threads; };
  run_shares(threads, [&](size_t t) {
    load_records(text, bounds(t), bounds(t + 1), render, parts[t], shares[t]);
  });
  for (const LoadedPart& part : parts) {
    if (part.failed) return std::nullopt;
  }
  // Each share must begin where the one before ended: at the record after
  // its last, or, when that one begins further on, with no record at all.
  size_t next = shares[0].next;
  for (size_t t = 1; t < threads; ++t) {
    const bool begins_here = next != std::string_view::npos && next < bounds(t + 1);
    if (shares[t].first != (begins_here ? next : std::string_view::npos)) return std::nullopt;
    if (begins_here) next = shares[t].next;
  }
  if (next != std::string_view::npos) return std::nullopt;
  return parts;
}

// The records of `text` read on this thread alone into `part`; false (the
// part failed, with the reader's message) at the first that does not read.
bool load_list(std::string_view text, const EntryRenderer& render, LoadedPart& part) {
  ListShare whole;
  load_records(text, 0, text.size(), render, part, whole);
  return !part.failed;
}

}  // namespace

Result<StatePtr> load_state(Bytes&& text, const State* previous, const EntryRenderer& render) {
  std::string_view whole = text;
  // A file laid out as this store writes it, block by block. One that loads
  // holds only blocks that read as records (whose strings are checked as
  // UTF-8) or that `previous` held, joined by ASCII; a list that reads as
  // records has had every byte checked by the reader: both are UTF-8.
  if (auto layout = BlockLayout::of(whole)) {
    if (auto parts = load_layout(whole, *layout, previous, render)) {
      warn_of(*parts, render);
      return assemble(std::move(text), *parts, previous);
    }
  }
  // Any other layout, shared among threads on a first load.
  const size_t threads = previous == nullptr ? loader_threads(whole.size()) : 1;
  if (threads > 1) {
    if (auto parts = load_list(whole, threads, render)) {
      warn_of(*parts, render);
      return assemble(std::move(text), *parts, nullptr);
    }
  }
  // Otherwise (one thread, a reload, shares that did not meet, and every
  // error): the whole text through the reader on this thread, which stops
  // at the first error in the file, after the warnings of the records
  // before it.
  if (!json::is_valid_utf8(whole)) return make_error("stream did not contain valid UTF-8");
  std::vector<LoadedPart> parts(1);
  const bool read = load_list(whole, render, parts[0]);
  warn_of(parts, render);
  if (!read) return make_error(std::move(parts[0].error));
  return assemble(std::move(text), parts, nullptr);
}

}  // namespace veltrane::store
