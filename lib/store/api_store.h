// api_store: the catalogue of Api records (name -> Api), kept in memory and in
// its store file, api.json in the directory that home::locate gives or in the
// one given to init() (store_file.h), which every process acting on the
// directory shares.
//
// init() loads the file once at start-up (creating it as "[]" when missing).
// Every other function requires a successful init().
//
// Changes (add_apis, add_new_apis, add_api, delete_api) run under the lock that all processes take,
// waiting at most 5 s for another process to let go of it (then refused:
// "another process (pid N) holds the catalogue lock"). Each is applied to
// the file's current content: when the file changed since this process last
// read or wrote it (another process's save, told exactly by the save
// generation in the lock file; a hand edit, by the file's stamp), it is read
// again first. The whole file is then replaced atomically before the change
// returns. A change is refused with the read error when the file cannot be
// read or parsed (nothing is written then; the loaded snapshot keeps
// serving). When only the save fails, its error is returned and the change
// stays in memory; the file catches up with the next successful save,
// unless another process changes the file first.
//
// A deleted api.json reads as a catalogue without records; the next change
// creates the file again, holding that change alone.
//
// Reads come from memory, make no system call and never wait for a change
// or for the file lock. They see another process's changes once refresh()
// has run (on a list, or when the watch descriptor fires).
//
// The records are held as their blocks of the store file's text plus the
// tool-list entry that the EntryRenderer made when the record entered the
// store; the store keeps that text opaque (snapshot.h). A change or reload
// publishes a new immutable snapshot, so readers never wait for a change or
// a file read; records leave the store as copies. The order of records is
// the file's, new records last. The file itself: store_file.h. Thread-safe
// after init().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "home/watch.h"
#include "record/api.h"
#include "store/snapshot.h"
#include "store/store_file.h"

namespace veltrane::api_store {

// What the tool list shows for one record, rendered when the record enters
// the store (load, reload, add), and how its warnings are logged
// (snapshot.h).
using EntryRenderer = store::EntryRenderer;

// Loads api.json. A missing file is first created as "[]" (atomically) and
// logged "api store file not exists, creat it"; temp files of processes
// that no longer run are removed; "api store init success" is logged at the
// end. Error: the creation's, the read's or the parse's error; the file is
// left as it was. A second successful call keeps the first snapshot. With
// `dir`, the store file is api.json in that directory instead of beside the
// executable (an error when `dir` is no directory).
Result<void> init(EntryRenderer render_entry, std::optional<std::string> dir = std::nullopt);

// Stores every record of `apis` in one change, in order, each under its name
// (replacing any record of that name, also one added earlier in `apis`): all
// of them or, on error, none. Errors as add_api.
Result<void> add_apis(std::vector<Api> apis);

// Stores, in one change, the records of `apis` whose names no stored record
// has (as add_apis stores them); the others are left out. The result names
// those left out, in order; when that is every one, nothing is written.
// Errors as add_api.
Result<std::vector<std::string>> add_new_apis(std::vector<Api> apis);

// Stores `api` under its name, replacing any record of that name.
// Error: the save's error, or the read error when the file on disk cannot be
// read (see above).
Result<void> add_api(Api api);

// Removes the record named `name` if there is one; the file is rewritten in
// any case. Errors as add_api.
Result<void> delete_api(std::string_view name);

// A copy of the record named exactly `name`, or nothing.
std::optional<Api> get_api(std::string_view name);

// The record named exactly `name` as a call of the stored API reads it
// (without its schema, which a call never reads), or null. Shared, not
// copied: each thread keeps the records it called while the catalogue stays
// the same, so calling a record again costs one lookup.
std::shared_ptr<const Api> api_for_call(std::string_view name);

// The entries of all records joined by ',' in record order (records whose
// entry the EntryRenderer left empty are not among them), as a few runs of
// bytes that `owner` keeps alive (the catalogue as it is now; a change may
// follow at once without touching them), leaving out the records named
// exactly as one of `leave_out`. Logs "get all api".
struct Entries {
  std::vector<std::string_view> runs;
  std::shared_ptr<const void> owner;
};
Entries entries(std::span<const std::string_view> leave_out = {});

// The catalogue as it is now, for a listing that reads its records one by
// one (store::Snapshot::for_each_listed). Logs "get all api".
store::Snapshot listing();

// Copies of the records whose name, description or summary contains `filter`
// (bytes, case-sensitive), in record order: the first `skip` matches passed
// over, at most `take` following ones; with the number of all records, both
// taken from the same state of the catalogue.
struct Page {
  std::vector<Api> records;
  uint64_t total = 0;
};
Page query_page(std::string_view filter, uint64_t skip, uint64_t take);

// The catalogue as it is now: a handle on one immutable state, which later
// changes leave as it is.
store::Snapshot snapshot();

// Calls `listener` after each catalogue that a change or a reload publishes
// (not init's), on the thread that publishes it and while the store is
// still busy with it: it must return at once and call nothing of this
// module but snapshot(). Replaces the listener set before; set it before
// the store is shared between threads.
void on_publish(std::function<void()> listener);

// Reads api.json again when it differs from what this process last read or
// wrote (a stat and a read of the lock file's count when it does not). true
// when the catalogue changed. Waits for a reload under way, or for a change
// applying itself in memory, but never for a change waiting for the file
// lock or saving. Error: the read or parse error; the loaded snapshot keeps
// serving.
Result<bool> refresh();

// The files whose change may change the catalogue (api.json, and the file
// that a symlinked api.json names), as init() found them, for the watch on
// the files beside the executable (home/watch.h).
std::vector<home::WatchedFile> watched_files();

// At a normal end of input: a change waiting for the file lock gives up, a
// change being written is waited for; this process's temp file is removed;
// changes are refused afterwards.
void shutdown();

}  // namespace veltrane::api_store
