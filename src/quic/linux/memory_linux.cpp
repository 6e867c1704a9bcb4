// Linux: glibc keeps freed memory in its arenas; malloc_trim hands the unused pages back.
// Reservations are anonymous mappings that the kernel fills on first write.

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quic/memory.h"

namespace kalondra::quic {

void give_back_free_memory() { malloc_trim(0); }

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void* reserve_pages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool commit_pages(void*, std::size_t) { return true; }

// The pages of a private anonymous mapping read as zeros after this.
void discard_pages(void* p, std::size_t bytes) { madvise(p, bytes, MADV_DONTNEED); }

}  // namespace kalondra::quic
