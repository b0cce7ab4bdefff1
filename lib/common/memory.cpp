#include "common/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace veltrane {
namespace {

constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;

}  // namespace

void reserve_large(std::string& buffer, std::size_t capacity) {
  if (capacity <= buffer.capacity()) return;
  buffer.reserve(capacity);
  if (capacity < 2 * kHugePage) return;
  // Whole huge pages inside the new buffer, which nothing has touched past
  // its current size yet.
  auto begin = reinterpret_cast<std::uintptr_t>(buffer.data() + buffer.size());
  auto end = reinterpret_cast<std::uintptr_t>(buffer.data() + buffer.capacity());
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace veltrane
