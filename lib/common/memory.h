// Large buffers with few page faults.
//
// A buffer of several MiB is mapped fresh by malloc and faulted in 4 KiB at
// a time as it is first written; on virtual machines each fault is costly.
// reserve_large() reserves the capacity and asks the kernel to back it with
// transparent huge pages (2 MiB, one fault instead of 512) where it can. It
// is a hint: without transparent huge pages nothing changes, and the memory
// still goes back to the system when the buffer is freed. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace veltrane {

// Reserves `capacity` bytes in `buffer`; for large capacities, with the
// huge-page hint on the whole 2 MiB pages inside the buffer.
void reserve_large(std::string& buffer, std::size_t capacity);

}  // namespace veltrane
