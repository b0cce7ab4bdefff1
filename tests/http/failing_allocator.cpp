#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace veltrane::test {
namespace {

// Allocations of this size or more fail on this thread; 0: none fail.
thread_local std::size_t t_fail_from = 0;

}  // namespace

void fail_allocations_from(std::size_t limit) { t_fail_from = limit; }

}  // namespace veltrane::test

void* operator new(std::size_t size) {
  if (veltrane::test::t_fail_from != 0 && size >= veltrane::test::t_fail_from) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
