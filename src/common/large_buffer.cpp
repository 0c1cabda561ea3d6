#include "common/large_buffer.hpp"

#include <sys/mman.h>

#include <unistd.h>

#include <cstdint>

#include "common/work_threads.hpp"

namespace velto {

void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  // Only advice: a kernel without transparent huge pages refuses it, and the buffer works as before.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void fault_in_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kPiece = std::uintptr_t{4} << 20;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + bytes;
  const std::size_t pieces = (end - first + kPiece - 1) / kPiece;
  // Each fault also clears its page: spread over threads, the clearing runs side by side. Asking
  // for pages already there (the first one may hold the allocator's header) changes nothing.
  run_on_threads(pieces, work_threads(), [&](std::size_t i) {
    const std::uintptr_t from = first + i * kPiece;
    const std::uintptr_t to = std::min(from + kPiece, end);
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
}

}  // namespace velto
