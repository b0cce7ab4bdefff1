// api_store: the process-wide catalogue API_STORE (name -> Api) and its store
// file, api.json in the directory of the running executable.
//
// init() loads the file once at start-up (creating it as "[]" when missing);
// every other operation requires a successful init(). Each change rewrites the
// whole file before it returns (save_to_disk): saves are serialised by one
// store-wide lock and replace the file atomically (temporary file in the same
// directory, fsync, rename, directory fsync), so a crash leaves the old or
// the new file, whole. A failed save returns its error; the change stays in
// memory and reaches the file with the next successful save.
//
// Records are kept with their nested JSON (schema, requestParam) as compact
// text, read back into values for every copy handed out, and with their
// tool-list entry rendered once when they enter the store (init, add_api).
// Records leave the store as deep copies; no lock is held across file I/O or
// across calls into other store operations. The map is sharded, each shard
// behind its own reader-writer lock; iteration visits shards one after
// another (one read lock at a time), so it is not a snapshot, and its order
// is unpredictable (hash seeded at random per run).
//
// Errors are Error values with the file system's or the JSON reader's message,
// e.g. "Permission denied (os error 13)". Thread-safe after init().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "common/result.h"

namespace veltrane::api_store {

// Loads api.json into API_STORE (last record of a repeated name wins). Logs
// "api store file not exists, creat it" after creating a missing file and
// "api store init success" at the end. On error the file is left unchanged
// and API_STORE stays unset. A second successful call keeps the first map.
using EntryRenderer = std::function<std::string(const Api&)>;
Result<void> init(EntryRenderer render_entry);

// Writes every record to api.json in the store file layout.
Result<void> save_to_disk();

// Stores `api` under its name, replacing any record of that name, then saves.
Result<void> add_api(Api api);

// How much of a record a copy carries: kWithoutSchema leaves `schema` unset,
// for a call of the stored API, which never reads it (no parsing it back on
// that hot path).
enum class Copy { kWhole, kWithoutSchema };

// A copy of the record named exactly `name`, or nothing.
std::optional<Api> get_api(std::string_view name, Copy copy = Copy::kWhole);

// Copies of all records in iteration order; logs "get all api".
std::vector<Api> get_all_api();

void write_entries(std::string& out);
uint64_t entry_bytes();
Result<bool> refresh();
int watch_fd();
bool drain_watch();
void shutdown();

// Removes the record named `name` if there is one, then saves in any case.
Result<void> delete_api(std::string_view name);

// The number of records.
uint64_t count_api();

// Copies of the records whose name, description or summary contains `filter`
// (bytes, case-sensitive), in iteration order: the first `skip` matches are
// passed over, at most `take` following ones returned. Stops once full.
std::vector<Api> query_api(std::string_view filter, uint64_t skip, uint64_t take);

}  // namespace veltrane::api_store
