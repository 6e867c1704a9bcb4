#pragma once
// Giving memory back to the system. Internal to src/quic.

namespace kalondra::quic {

// Returns the allocator's free memory to the system where it can (after many connections
// ended, their memory would otherwise stay counted against the process); a no-op elsewhere.
void give_back_free_memory();

}  // namespace kalondra::quic
