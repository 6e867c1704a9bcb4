// Windows: the heap returns large free blocks by itself. Reservations are committed slot by
// slot; committed pages take memory only once written.

#include <windows.h>

#include "quic/memory.h"

namespace kalondra::quic {

void give_back_free_memory() {}

std::size_t page_size() {
  static const auto size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return size;
}

void* reserve_pages(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool commit_pages(void* p, std::size_t bytes) {
  return VirtualAlloc(p, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void discard_pages(void* p, std::size_t bytes) { VirtualFree(p, bytes, MEM_DECOMMIT); }

}  // namespace kalondra::quic
