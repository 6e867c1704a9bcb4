#include "quic/send_chain.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kalondra::quic {

void SendChain::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (chunks_.empty() || chunks_.back().size == chunks_.back().capacity) {
      const std::size_t wanted = chunks_.empty() ? std::bit_ceil(std::min(data.size(), kChunk))
                                                 : 2 * chunks_.back().capacity;
      Chunk c;
      c.capacity = std::clamp(wanted, kMinChunk, kChunk);
      c.data = std::make_unique_for_overwrite<std::uint8_t[]>(c.capacity);
      chunks_.push_back(std::move(c));
    }
    Chunk& c = chunks_.back();
    const std::size_t n = std::min(data.size(), c.capacity - c.size);
    std::memcpy(c.data.get() + c.size, data.data(), n);
    c.size += n;
    end_ += n;
    data = data.subspan(n);
  }
}

void SendChain::acknowledge(std::uint64_t offset) {
  std::size_t gone = 0;
  while (gone < chunks_.size() && base_ + chunks_[gone].size <= offset) {
    base_ += chunks_[gone].size;
    ++gone;
  }
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(gone));
  if (chunks_.empty()) chunks_.shrink_to_fit();
}

std::size_t SendChain::pieces(std::uint64_t from, std::span<ngtcp2_vec> out,
                              std::size_t& total) const {
  std::size_t n = 0;
  total = 0;
  std::uint64_t at = base_;
  for (const Chunk& c : chunks_) {
    if (n == out.size()) break;
    if (from < at + c.size) {
      const std::size_t in = from > at ? static_cast<std::size_t>(from - at) : 0;
      out[n++] = {c.data.get() + in, c.size - in};
      total += c.size - in;
    }
    at += c.size;
  }
  return n;
}

void SendChain::clear() {
  chunks_.clear();
  chunks_.shrink_to_fit();
  base_ = end_;
}

std::size_t SendChain::capacity() const {
  std::size_t sum = 0;
  for (const Chunk& c : chunks_) sum += c.capacity;
  return sum;
}

}  // namespace kalondra::quic
