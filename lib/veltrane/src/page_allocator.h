// PageAllocator: a standard allocator for the catalogue's large arrays (the
// store file's text, the rendered tool entries, the record table), which are
// built in one pass and dropped whole.
//
// Blocks of kLargeBytes or more are mapped directly from the kernel and
// marked for transparent huge pages, so filling tens of megabytes costs a
// few page faults instead of one per 4 KiB page; they go back to the kernel
// when freed. Smaller blocks come from malloc. Elements are default-
// initialised (resize() does not zero bytes that are about to be
// overwritten). Allocation failure throws std::bad_alloc, as malloc-backed
// allocators do. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane {

namespace page_memory {
inline constexpr size_t kLargeBytes = size_t{1} << 20;
// Whole pages for `bytes`, huge-page backed where the kernel can; nullptr
// when the mapping fails.
void* map(size_t bytes);
void unmap(void* block, size_t bytes);
}  // namespace page_memory

template <class T>
class PageAllocator {
 public:
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    void* block = bytes >= page_memory::kLargeBytes ? page_memory::map(bytes)
                                                    : ::operator new(bytes, std::nothrow);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes >= page_memory::kLargeBytes) {
      page_memory::unmap(p, bytes);
    } else {
      ::operator delete(p);
    }
  }

  // Default-initialise instead of value-initialise.
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

// A byte buffer in page memory.
using Bytes = std::vector<char, PageAllocator<char>>;

inline std::string_view view(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }
inline void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace veltrane
