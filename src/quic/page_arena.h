#pragma once
// Whole pages for the blocks that a QUIC connection allocates ahead of use. Internal to
// src/quic.
//
// ngtcp2 allocates several blocks of 4 to 12 KB per connection up front (sorted lists that grow
// eight nodes at a time, pools of frames and streams) and, on an idle connection, writes only
// the first few hundred bytes of most of them. From the C heap every byte of such a block is
// memory the process keeps; served here, a block takes whole pages of a reservation that the
// system backs only where written, so the untouched tail costs address space, not memory.
// A freed block gives its pages back to the system at once and its slot is reused.
//
// Blocks of kMinBytes up to kMaxPages pages are served; allocate() returns nullptr for other
// sizes and when the address space is exhausted, and the caller takes the C heap instead.
// Memory from allocate() reads as zeros. Safe from any thread.

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

struct ngtcp2_mem;

namespace kalondra::quic {

class PageArena {
 public:
  static constexpr std::size_t kMinBytes = 4096;
  static constexpr std::size_t kMaxPages = 4;

  // Each slot size gets reservations of `region_bytes` (rounded up to pages), at most
  // `max_regions` of them.
  explicit PageArena(std::size_t region_bytes = std::size_t{256} << 20,
                     std::size_t max_regions = 64);
  // Unmaps nothing: blocks still in use stay valid for the life of the process.
  ~PageArena() = default;
  PageArena(const PageArena&) = delete;
  PageArena& operator=(const PageArena&) = delete;

  void* allocate(std::size_t bytes);
  // Whether `p` came from allocate(); if so its pages go back to the system and the slot is
  // free. False (and nothing done) for any other pointer.
  bool release(void* p);
  // The usable size of a block from allocate(), 0 for any other pointer.
  std::size_t capacity(const void* p) const;

  // Slots handed out and not released, in pages (what the blocks may cost at most).
  std::size_t pages_in_use() const;

  // The arena of the process's connections, and ngtcp2's allocator that takes from it.
  static PageArena& shared();
  static const ngtcp2_mem* ngtcp2_allocator();

 private:
  struct Region {
    std::byte* base;
    std::size_t slots_used = 0;  // slots handed out from the start, never given back
  };
  struct SizeClass {
    std::vector<Region> regions;
    std::vector<void*> free;  // released slots
    std::size_t in_use = 0;
  };

  // The class and region holding `p`, or false. Caller holds mutex_.
  bool locate(const void* p, std::size_t& pages) const;

  const std::size_t page_;
  const std::size_t region_bytes_;
  const std::size_t max_regions_;
  mutable std::mutex mutex_;
  std::array<SizeClass, kMaxPages> classes_;  // classes_[k]: slots of k + 1 pages
};

}  // namespace kalondra::quic
