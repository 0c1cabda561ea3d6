// Buffers of many megabytes (clipboard images, their base64 text, whole stream messages): fresh
// memory is faulted in a page at a time, which costs far more than filling it. Reserving through
// these asks the kernel for huge pages first, where it hands them out on request.
#pragma once

#include <cstddef>

namespace velto {

// From this size on a buffer is worth the advice.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes); pages already touched
// keep what they have.
void advise_huge_pages(void* data, std::size_t bytes);

// Faults in the pages of [data, data + bytes) on several threads at once, as the writer of a whole
// buffer would one after another; a kernel that cannot leaves them to be faulted as written.
void fault_in_pages(void* data, std::size_t bytes);

// How a large buffer's storage comes in: page by page as it is written (a buffer that may not fill
// its capacity), or up front on several threads (one that will be written whole).
enum class Pages { as_written, up_front };

// Makes room for `capacity` elements of a vector or string, keeping its contents. A large buffer
// gets fresh storage that is advised before anything is written to it.
template <class Buffer>
void reserve_large(Buffer& buffer, std::size_t capacity, Pages pages = Pages::as_written) {
  if (capacity <= buffer.capacity()) return;
  const std::size_t bytes = capacity * sizeof(typename Buffer::value_type);
  if (bytes < kLargeBufferBytes) {
    buffer.reserve(capacity);
    return;
  }
  Buffer grown;
  grown.reserve(capacity);
  advise_huge_pages(grown.data(), bytes);
  if (pages == Pages::up_front) fault_in_pages(grown.data(), bytes);
  grown.assign(buffer.begin(), buffer.end());
  buffer.swap(grown);
}

// A buffer of `size` elements, each `value`, whose storage is advised and faulted in as above.
template <class Buffer>
Buffer make_large(std::size_t size, typename Buffer::value_type value = {}) {
  Buffer buffer;
  reserve_large(buffer, size, Pages::up_front);
  buffer.resize(size, value);
  return buffer;
}

}  // namespace velto
