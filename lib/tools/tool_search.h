// tool_search: the search over the stored tools in the discovery mode (one
// store::SearchIndex of the store's catalogue), built in the background
// at start-up and brought up to date, on the worker pool, after every
// catalogue that the store publishes (a change, a reload after another
// process's change).
//
// Thread-safe after start(). One build or update runs at a time; a reader
// that finds the index up to date never waits for one.
#pragma once

#include <memory>

#include "common/thread_pool.h"
#include "store/search_index.h"

namespace veltrane::tool_search {

// Starts building the index of the store's catalogue on `pool`, and keeps it
// up to date from then on (api_store::on_publish). Call once, after
// api_store::init and before the store is shared between threads.
void start(ThreadPool& pool);

// The index of the store's catalogue as it is now: when the index is behind
// (being built, or not yet brought up to date), waits for it or brings it
// up to date on this thread. Requires start(). Throws only std::bad_alloc.
std::shared_ptr<const store::SearchIndex> current();

}  // namespace veltrane::tool_search
