// snapshot_load: a snapshot built from a store file's text.
//
// A file laid out as this store writes it (record_block.h) is read block by
// block; a first load of more than a MiB is shared among up to one thread
// per processor (at most 8), each finding and decoding the blocks that
// begin in its share of the bytes. A reload reads on the calling thread and
// keeps the entry of every block that the previous state holds byte for
// byte. A file in any other layout is read as a list of records, shared
// among threads in the same way on a first load when the shares meet.
// Every error is found again by reading the whole text on the calling
// thread, so that its message and the warnings logged before it are those
// of a reader that stops at the first error.
//
// The renderer's render() runs on the loader threads; its warn() only on
// the calling thread, once the records are read, in file order. Threads
// are started and joined within one call; nothing is shared between calls.
#pragma once

#include <string_view>

#include "common/memory.h"
#include "common/result.h"
#include "store/snapshot.h"
#include "store/internal/snapshot_state.h"

namespace veltrane::store {

// Reads a store file's text into a state, keeping what `previous` (null on
// a first load) holds unchanged; the state keeps `text` when it holds
// blocks of it. Error: the reader's message (with the position in the
// file), "stream did not contain valid UTF-8", or kTooLarge.
Result<StatePtr> load_state(Bytes&& text, const State* previous, const EntryRenderer& render);

}  // namespace veltrane::store
