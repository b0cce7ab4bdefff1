/*
 * Builds the in-memory catalogue as State values whose records point into shared byte buffers, so
 * that a changed catalogue reuses the bytes of the one it came from. An update copies the base's
 * records and buffer references into a new State, places or removes records there, and leaves the
 * base as it was. build_runs then turns the records into lists of string pieces that, joined, give
 * the file's text and the tool entries. Both update paths end in compacted, which copies
 * everything into fresh buffers once the pieces are too many or too much dead data is held.
 */
#include "store/internal/snapshot_state.h"

#include <utility>

namespace veltrane::store {

// Record keeps both sizes as uint32_t, so this check has to pass before with_records_state narrows
// them; 4294967295 bytes still fit.
bool fits_in_record(std::string_view block, std::string_view entry) {
  return block.size() <= UINT32_MAX && entry.size() <= UINT32_MAX;
}

// `text` must be filled before the call. One Rendered serves a whole loop, so the entry and
// warning of the previous record are cleared first.
void Rendered::render(const EntryRenderer& renderer) {
  render_block(text, block, value);
  entry.clear();
  warning.clear();
  renderer.render(text, entry, warning);
}

// The index holds ids and asks the callback for their keys. The pointer returned goes into
// `records`: callers subtract data() to get the place, and it dangles once the vector grows.
const Record* State::find(std::string_view name_key) const {
  uint32_t id = index.find(name_key, [this](uint32_t i) { return records[i].key(); });
  return id == NameIndex::kNone ? nullptr : &records[id];
}

// Ids are positions in `records`, so this must run again whenever positions shift. Returns false
// at the first repeated name, with the later records left out of the index.
bool State::build_index() {
  index = NameIndex(records.size());
  for (uint32_t id = 0; id < records.size(); ++id) {
    if (index.insert(id, [this](uint32_t i) { return records[i].key(); }) != NameIndex::kNone) {
      return false;
    }
  }
  return true;
}

// A record with no entry adds nothing and breaks the run, because the next entry no longer follows
// the last one added. Entries of 10, 0 and 5 bytes give the runs 10, "," and 5, 16 bytes in all.
void EntryRuns::add(const Record& r) {
  if (r.entry_size == 0) {
    previous_added_ = false;
    return;
  }
  if (previous_added_ && r.entry_joined) {
    std::string_view& run = runs_.back();
    // Joined entries lie one comma apart in the same buffer, so lengthening the view by 1 +
    // entry_size takes in both the comma and the entry.
    run = std::string_view(run.data(), run.size() + 1 + r.entry_size);
  } else {
    if (!runs_.empty()) runs_.emplace_back(",");
    runs_.push_back(r.entry_text());
  }
  previous_added_ = true;
}

// Needs correct joined flags: a flag wrongly left true would stretch a run over bytes that belong
// to something else. Three joined blocks make three runs (open, blocks, close); after the middle
// one is replaced there are seven, as each block and separator stands alone.
void State::build_runs() {
  text_runs.clear();
  entry_runs.clear();
  entry_bytes = 0;
  if (records.empty()) {
    text_runs.emplace_back(kEmptyFile);
    text_bytes = kEmptyFile.size();
    return;
  }
  text_runs.emplace_back(kFileOpen);
  text_bytes = kFileOpen.size() + kFileClose.size();
  EntryRuns entries(entry_runs);
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    text_bytes += r.block_size + (i > 0 ? kBlockSeparator.size() : 0);
    if (i > 0 && r.block_joined) {
      std::string_view& run = text_runs.back();
      run = std::string_view(run.data(), run.size() + kBlockSeparator.size() + r.block_size);
    } else {
      if (i > 0) text_runs.emplace_back(kBlockSeparator);
      text_runs.push_back(r.block_text());
    }
    entries.add(r);
  }
  text_runs.emplace_back(kFileClose);
  for (std::string_view run : entry_runs) entry_bytes += run.size();
}

// Bytes held may reach twice the live bytes plus 16 MiB: with 15 MiB live, the limit is 46 MiB. A
// buffer added by with_records_state is in both lists and counts twice.
bool State::fragmented() const {
  constexpr size_t kMaxRuns = 256;
  constexpr uint64_t kSlackBytes = uint64_t{16} << 20;
  uint64_t held = 0;
  for (const Buffer& b : block_buffers) held += b->size();
  for (const Buffer& b : entry_buffers) held += b->size();
  return text_runs.size() + entry_runs.size() > kMaxRuns ||
         held > 2 * (text_bytes + entry_bytes) + kSlackBytes;
}

StatePtr recomposed(const State& from) {
  // The records to keep, in their places: a repeated name's last record in
  // the place of its first.
  const size_t count = from.records.size();
  std::vector<const Record*, PageAllocator<const Record*>> kept(count);
  std::vector<bool> dropped(count, false);
  NameIndex index(count);
  for (uint32_t id = 0; id < count; ++id) {
    kept[id] = &from.records[id];
    const uint32_t first = index.insert(id, [&from](uint32_t i) { return from.records[i].key(); });
    if (first == NameIndex::kNone) continue;
    // insert gave the id that already has this name, so the later record takes over that place and
    // its own is dropped. Names A, B, A yield the second A, then B.
    kept[first] = &from.records[id];
    dropped[id] = true;
  }
  size_t places = 0;
  for (size_t id = 0; id < count; ++id) {
    // `places` never passes `id`, so packing in place overwrites only slots already read.
    if (!dropped[id]) kept[places++] = kept[id];
  }
  kept.resize(places);

  auto text = std::make_shared<Bytes>();
  auto entries = std::make_shared<Bytes>();
  size_t text_bytes = 0;
  size_t entry_bytes = 0;
  for (const Record* r : kept) {
    text_bytes += r->block_size + kBlockSeparator.size();
    entry_bytes += r->entry_size + 1;
  }
  // The records below point into these buffers while they are still being filled. Reserving the
  // full size up front keeps append from moving the bytes.
  text->reserve(text_bytes);
  entries->reserve(entry_bytes);
  auto state = std::make_shared<State>();
  State& c = *state;
  c.records.resize(kept.size());
  for (size_t id = 0; id < kept.size(); ++id) {
    const Record& r = *kept[id];
    if (id > 0) {
      text->append(kBlockSeparator);
      entries->push_back(',');
    }
    // The addresses are taken after the separator and before the append, which is exactly where
    // this record's bytes land.
    c.records[id] = {text->data() + text->size(),
                     entries->data() + entries->size(),
                     r.block_size,
                     r.entry_size,
                     r.value,
                     id > 0,
                     id > 0};
    text->append(r.block_text());
    entries->append(r.entry_text());
  }
  c.block_buffers = {std::move(text)};
  c.entry_buffers = {std::move(entries)};
  c.build_index();
  c.build_runs();
  return state;
}

StatePtr compacted(std::shared_ptr<State> c) {
  if (!c->fragmented()) return c;
  return recomposed(*c);
}

Result<StatePtr> with_records_state(const State& base, std::span<const Api> apis,
                                    const EntryRenderer& render) {
  // Rendered first, placed once the buffer holds them all (it may move while
  // it grows).
  struct Fresh {
    size_t block_at;
    uint32_t block_size;
    uint32_t entry_size;
    ValueOffsets value;
  };
  std::vector<Fresh> fresh;
  fresh.reserve(apis.size());
  auto own = std::make_shared<Bytes>();
  Rendered rendered;
  std::vector<std::string> warnings;
  for (const Api& api : apis) {
    to_text(api, rendered.text);
    rendered.render(render);
    // Returning here, before any warning is given or any State is made, means that a failed call
    // has no effect.
    if (!fits_in_record(rendered.block, rendered.entry)) return make_error(std::string(kTooLarge));
    fresh.push_back({own->size(), static_cast<uint32_t>(rendered.block.size()),
                     static_cast<uint32_t>(rendered.entry.size()), rendered.value});
    own->append(rendered.block);
    own->append(rendered.entry);
    if (!rendered.warning.empty()) warnings.push_back(rendered.warning);
  }
  for (const std::string& warning : warnings) render.warn(warning);

  auto next = std::make_shared<State>();
  State& c = *next;
  c.records = base.records;
  c.index = base.index;
  c.block_buffers = base.block_buffers;
  c.entry_buffers = base.entry_buffers;
  std::string storage;
  for (size_t i = 0; i < apis.size(); ++i) {
    const Fresh& f = fresh[i];
    const char* at = own->data() + f.block_at;
    // Block and entry lie back to back in `own` with no separators between records, so neither can
    // be joined to its predecessor.
    Record record{at, at + f.block_size, f.block_size, f.entry_size, f.value, false, false};
    // A name given twice in `apis` finds the record its first occurrence placed, so the last one
    // wins in that place. The id stays the same and the index needs no change.
    if (const Record* old = c.find(name_key(apis[i].name, storage))) {
      const size_t place = static_cast<size_t>(old - c.records.data());
      c.records[place] = record;
      if (place + 1 < c.records.size()) {
        // The next record's bytes still follow the old record in their buffer, not the new one, so
        // its runs must start afresh.
        c.records[place + 1].block_joined = false;
        c.records[place + 1].entry_joined = false;
      }
    } else {
      c.records.push_back(record);
      if (c.index.has_room_for(c.records.size())) {
        (void)c.index.insert(static_cast<uint32_t>(c.records.size() - 1),
                             [&c](uint32_t id) { return c.records[id].key(); });
      } else {
        c.build_index();
      }
    }
  }
  c.block_buffers.push_back(own);
  c.entry_buffers.push_back(std::move(own));
  c.build_runs();
  return compacted(std::move(next));
}

// An unknown name returns `base` itself, so the caller can tell by the pointer that nothing
// changed.
StatePtr without_record_state(const StatePtr& base, std::string_view name) {
  std::string storage;
  const Record* old = base->find(name_key(name, storage));
  if (old == nullptr) return base;
  const size_t at = static_cast<size_t>(old - base->records.data());
  auto next = std::make_shared<State>();
  State& c = *next;
  c.records.reserve(base->records.size() - 1);
  c.records.insert(c.records.end(), base->records.begin(),
                   base->records.begin() + static_cast<ptrdiff_t>(at));
  c.records.insert(c.records.end(), base->records.begin() + static_cast<ptrdiff_t>(at) + 1,
                   base->records.end());
  if (at < c.records.size()) {
    // The record now at `at` followed the removed one in its buffer; joining it to its new
    // predecessor would cover the wrong bytes.
    c.records[at].block_joined = false;
    c.records[at].entry_joined = false;
  }
  c.block_buffers = base->block_buffers;
  c.entry_buffers = base->entry_buffers;
  // Every id after the removed record went down by one, so the base's index cannot be copied as
  // with_records_state does.
  c.build_index();
  c.build_runs();
  return compacted(std::move(next));
}

}  // namespace veltrane::store
