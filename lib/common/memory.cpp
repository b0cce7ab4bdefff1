#include "common/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace veltrane {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;

size_t round_up(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

namespace page_memory {

void* allocate(size_t bytes) {
  if (bytes < kLargeBytes) return ::operator new(bytes);
  const size_t size = round_up(bytes, kPage);
  // Over-map by one huge page and trim, so the block starts on a huge-page
  // boundary and all of it can be backed by huge pages.
  const size_t span = size + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + span;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void release(void* block, size_t bytes) {
  if (bytes < kLargeBytes) {
    ::operator delete(block);
  } else {
    ::munmap(block, round_up(bytes, kPage));
  }
}

}  // namespace page_memory

void reserve_large(std::string& buffer, size_t capacity) {
  if (capacity <= buffer.capacity()) return;
  buffer.reserve(capacity);
  if (capacity < page_memory::kLargeBytes) return;
  // Whole huge pages inside the new buffer, which nothing has touched past
  // its current size yet.
  auto begin = reinterpret_cast<uintptr_t>(buffer.data() + buffer.size());
  auto end = reinterpret_cast<uintptr_t>(buffer.data() + buffer.capacity());
  begin = round_up(begin, kHugePage);
  end = end / kHugePage * kHugePage;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace veltrane
