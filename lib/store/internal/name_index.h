// name_index: a snapshot's index from a record's name key (the body
// of its name's string literal, record_block.h) to its place among the
// state's records; the search index (search_index.h) numbers the words
// it meets with one too.
//
// An open-addressing table of 32-bit ids (places) in twice as many slots as
// ids: the keys themselves stay in the records, and `key_of(id)` gives the
// key of an id stored in it, so copying an index copies one array. Keys are
// hashed with a seed drawn once per process, so that no file of names
// chosen in advance makes the lookups slow.
//
// A plain value: reading from several threads at once is safe; a change
// needs the only access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/memory.h"

namespace veltrane::store {

class NameIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  NameIndex() = default;
  // An empty index with room for `ids` ids.
  explicit NameIndex(size_t ids);

  // The id of `key`, or kNone.
  template <class KeyOf>
  uint32_t find(std::string_view key, KeyOf&& key_of) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      uint32_t id = slots_[i];
      if (id == kNone || key_of(id) == key) return id;
    }
  }

  // Stores `id` unless its key is present; returns the id found, or kNone.
  // Requires has_room_for(ids stored + 1).
  template <class KeyOf>
  uint32_t insert(uint32_t id, KeyOf&& key_of) {
    const size_t mask = slots_.size() - 1;
    std::string_view key = key_of(id);
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      uint32_t& slot = slots_[i];
      if (slot == kNone) {
        slot = id;
        return kNone;
      }
      if (key_of(slot) == key) return slot;
    }
  }

  bool has_room_for(size_t ids) const { return ids * 2 <= slots_.size(); }

 private:
  static uint64_t hash(std::string_view key);

  std::vector<uint32_t, PageAllocator<uint32_t>> slots_;
};

}  // namespace veltrane::store
