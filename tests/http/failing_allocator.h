// Allocation failures on demand, for tests of the paths that must survive
// std::bad_alloc. Linking failing_allocator.cpp replaces the global operator
// new and delete of the whole test program with malloc and free. After
// fail_allocations_from(limit) on a thread, every operator new on that
// thread of `limit` bytes or more throws std::bad_alloc, until it is called
// again with 0. Other threads, and malloc itself (libcurl's allocations),
// are never affected.
#pragma once

#include <cstddef>

namespace veltrane::test {

void fail_allocations_from(std::size_t limit);

}  // namespace veltrane::test
