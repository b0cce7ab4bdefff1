// store::SearchIndex with any records and any query: a search answers at
// most `limit` distinct records that the list shows, the record named as
// the query first; and an index brought up to date by a change answers as
// one built anew.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "json/json.h"
#include "store/snapshot.h"
#include "store/search_index.h"

namespace {

using veltrane::Api;
using veltrane::store::Snapshot;
using veltrane::store::Found;
using veltrane::store::SearchIndex;

// The name as the entry, or no entry (a record the list leaves out) for a
// name that begins with "x".
const veltrane::store::EntryRenderer kNameEntry{
    [](const veltrane::ApiText& text, std::string& out, std::string&) {
      const std::string& name = text.of<&Api::name>();
      if (!name.starts_with("\"x")) out += name;
    },
    [](std::string_view) {}};

Snapshot with(const Snapshot& base, const std::vector<Api>& apis) {
  auto changed = veltrane::store::with_records(base, apis, kNameEntry);
  FUZZ_CHECK(changed.ok(), "small records are stored");
  return *changed;
}

std::vector<std::string> names(const std::vector<Found>& found) {
  std::vector<std::string> out;
  for (const Found& f : found) out.emplace_back(f.name);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string query = input.ConsumeRandomLengthString(64);
  const size_t limit = input.ConsumeIntegralInRange<size_t>(1, 50);
  const bool remove_first = input.ConsumeBool();
  std::vector<Api> before;
  std::vector<Api> change;
  while (input.remaining_bytes() > 0 && before.size() + change.size() < 64) {
    Api api;
    api.name = input.ConsumeRandomLengthString(16);
    api.summary = input.ConsumeRandomLengthString(32);
    api.description = input.ConsumeRandomLengthString(128);
    (input.ConsumeBool() ? before : change).push_back(std::move(api));
  }

  veltrane::Bytes empty;
  empty.append("[]");
  auto loaded = veltrane::store::load(std::move(empty), nullptr, kNameEntry);
  FUZZ_CHECK(loaded.ok(), "an empty file loads");
  const Snapshot first = with(*loaded, before);
  Snapshot next = with(first, change);
  if (remove_first && !before.empty()) next = without_record(next, before[0].name);

  const SearchIndex kept = SearchIndex::build(first).updated(next);
  const std::vector<Found> found = kept.search(query, limit);
  FUZZ_CHECK(names(found) == names(SearchIndex::build(next).search(query, limit)),
             "an index brought up to date answers as one built anew");
  FUZZ_CHECK(found.size() <= limit, "at most `limit` matches");
  const std::vector<std::string> found_names = names(found);
  FUZZ_CHECK(std::set<std::string>(found_names.begin(), found_names.end()).size() == found.size(),
             "each record once");
  for (const Found& f : found) FUZZ_CHECK(!f.entry.empty(), "only records the list shows");
  if (next.get(query, false) && !query.starts_with('x')) {
    std::string literal;
    veltrane::json::write_string(literal, query);
    FUZZ_CHECK(!found.empty() && found[0].name == literal, "the exact name comes first");
  }
  return 0;
}
