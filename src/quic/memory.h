#pragma once
// Memory from the system, for the QUIC connections. Internal to src/quic.

#include <cstddef>

namespace kalondra::quic {

// Returns the allocator's free memory to the system where it can (after many connections
// ended, their memory would otherwise stay counted against the process); a no-op elsewhere.
void give_back_free_memory();

// Address space that the system backs with memory only where it is written (Linux: a private
// anonymous mapping without swap reservation; Windows: reserved, committed slot by slot).
// The size of a page; reserve_pages' length and every slot are multiples of it.
std::size_t page_size();
// `bytes` of address space, or nullptr when the system refuses.
void* reserve_pages(std::size_t bytes);
// Makes [p, p + bytes) of a reservation usable; it reads as zeros. False when the system
// refuses (Windows: commit limit reached). A no-op on Linux, where that happens on first write.
bool commit_pages(void* p, std::size_t bytes);
// Hands the memory behind [p, p + bytes) back to the system; commit_pages makes it usable again,
// reading as zeros.
void discard_pages(void* p, std::size_t bytes);

}  // namespace kalondra::quic
