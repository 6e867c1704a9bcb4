#include "quic/page_arena.h"

#include <ngtcp2/ngtcp2.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "quic/memory.h"

namespace kalondra::quic {

PageArena::PageArena(std::size_t region_bytes, std::size_t max_regions)
    : page_(page_size()),
      region_bytes_((region_bytes + page_size() - 1) / page_size() * page_size()),
      max_regions_(max_regions) {}

void* PageArena::allocate(std::size_t bytes) {
  if (bytes < kMinBytes || bytes > kMaxPages * page_) return nullptr;
  const std::size_t pages = (bytes + page_ - 1) / page_;
  const std::size_t slot = pages * page_;
  std::lock_guard lock(mutex_);
  SizeClass& c = classes_[pages - 1];
  void* p = nullptr;
  if (!c.free.empty()) {
    p = c.free.back();
    c.free.pop_back();
  } else {
    if (c.regions.empty() || (c.regions.back().slots_used + 1) * slot > region_bytes_) {
      std::size_t regions = 0;
      for (const auto& k : classes_) regions += k.regions.size();
      if (regions >= max_regions_) return nullptr;
      auto* base = static_cast<std::byte*>(reserve_pages(region_bytes_));
      if (!base) return nullptr;
      c.regions.push_back(Region{base});
    }
    Region& r = c.regions.back();
    p = r.base + r.slots_used * slot;
    ++r.slots_used;
  }
  if (!commit_pages(p, slot)) {
    c.free.push_back(p);
    return nullptr;
  }
  ++c.in_use;
  return p;
}

bool PageArena::locate(const void* p, std::size_t& pages) const {
  const auto* b = static_cast<const std::byte*>(p);
  for (std::size_t k = 0; k < classes_.size(); ++k) {
    for (const Region& r : classes_[k].regions) {
      if (b >= r.base && b < r.base + region_bytes_) {
        pages = k + 1;
        return true;
      }
    }
  }
  return false;
}

bool PageArena::release(void* p) {
  std::lock_guard lock(mutex_);
  std::size_t pages = 0;
  if (!p || !locate(p, pages)) return false;
  discard_pages(p, pages * page_);
  SizeClass& c = classes_[pages - 1];
  c.free.push_back(p);
  --c.in_use;
  return true;
}

std::size_t PageArena::capacity(const void* p) const {
  std::lock_guard lock(mutex_);
  std::size_t pages = 0;
  return p && locate(p, pages) ? pages * page_ : 0;
}

std::size_t PageArena::pages_in_use() const {
  std::lock_guard lock(mutex_);
  std::size_t pages = 0;
  for (std::size_t k = 0; k < classes_.size(); ++k) pages += classes_[k].in_use * (k + 1);
  return pages;
}

PageArena& PageArena::shared() {
  // Never destroyed: a connection may still free its blocks while the process winds down.
  static auto* arena = new PageArena();
  return *arena;
}

namespace {

void* arena_malloc(std::size_t size, void*) {
  if (void* p = PageArena::shared().allocate(size)) return p;
  return std::malloc(size);
}

void arena_free(void* p, void*) {
  if (!PageArena::shared().release(p)) std::free(p);
}

void* arena_calloc(std::size_t n, std::size_t size, void*) {
  if (size != 0 && n > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  // The arena's memory reads as zeros already: its pages stay untouched until written.
  if (void* p = PageArena::shared().allocate(n * size)) return p;
  return std::calloc(n, size);
}

void* arena_realloc(void* p, std::size_t size, void*) {
  PageArena& arena = PageArena::shared();
  const std::size_t old = arena.capacity(p);
  if (old == 0) return std::realloc(p, size);  // null or from the C heap: it stays there
  if (size == 0) {
    arena.release(p);
    return nullptr;
  }
  void* q = arena_malloc(size, nullptr);
  if (!q) return nullptr;
  std::memcpy(q, p, old < size ? old : size);
  arena.release(p);
  return q;
}

}  // namespace

const ngtcp2_mem* PageArena::ngtcp2_allocator() {
  static const ngtcp2_mem mem{nullptr, arena_malloc, arena_free, arena_calloc, arena_realloc};
  return &mem;
}

}  // namespace kalondra::quic
