// Memory for large buffers, with few page faults.
//
// A buffer of several MiB is faulted in 4 KiB at a time as it is first
// written; on virtual machines each fault is costly. Large blocks are
// therefore backed by transparent huge pages (2 MiB: one fault where 4 KiB
// pages take 512) where the kernel offers them, and go back to the kernel
// when freed.
//
// - page_memory::allocate/release: blocks of kLargeBytes or more mapped
//   directly and marked for huge pages; smaller ones from the heap.
// - PageAllocator<T>: a standard allocator over that memory; Bytes: a byte
//   buffer in it whose appends are plain copies. For arrays built in one
//   pass and dropped whole (the catalogue's text, entries and tables).
// - reserve_large(): for a std::string that will grow large (a response
//   body, its rewrite, a tool result): reserves and gives the same hint.
//
// The huge-page hint changes nothing where transparent huge pages are off.
// Allocation failure throws std::bad_alloc. Thread-safety is that of the
// standard containers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace veltrane {

namespace page_memory {
inline constexpr size_t kLargeBytes = size_t{1} << 20;
// At least `bytes` of memory (page or heap, by size). Throws std::bad_alloc.
void* allocate(size_t bytes);
// Frees what allocate(`bytes`) returned.
void release(void* block, size_t bytes);
}  // namespace page_memory

template <class T>
class PageAllocator {
 public:
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}

  T* allocate(size_t n) { return static_cast<T*>(page_memory::allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { page_memory::release(p, n * sizeof(T)); }

  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

// A growable byte buffer in page memory. Movable, not copyable.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Bytes& operator=(Bytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() {
    if (data_ != nullptr) page_memory::release(data_, capacity_);
  }

  const char* data() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  operator std::string_view() const { return {data_, size_}; }

  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    char* grown = static_cast<char*>(page_memory::allocate(capacity));
    if (size_ > 0) std::memcpy(grown, data_, size_);
    if (data_ != nullptr) page_memory::release(data_, capacity_);
    data_ = grown;
    capacity_ = capacity;
  }
  void append(std::string_view text) {
    if (text.empty()) return;
    if (capacity_ - size_ < text.size()) reserve(std::max(capacity_ * 2, size_ + text.size()));
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Room after the bytes held, at least `n` bytes, to be filled by the
  // caller and then committed.
  size_t spare() const { return capacity_ - size_; }
  char* room(size_t n) {
    if (spare() < n) reserve(std::max(capacity_ * 2, size_ + n));
    return data_ + size_;
  }
  void commit(size_t n) { size_ += n; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reserves `capacity` bytes in `buffer`; for large capacities, with the
// huge-page hint on the whole 2 MiB pages inside the buffer.
void reserve_large(std::string& buffer, std::size_t capacity);

}  // namespace veltrane
