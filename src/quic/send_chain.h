#pragma once
// The bytes written to one stream and not acknowledged yet. ngtcp2 does not copy stream data,
// so they stay at a fixed address until the peer acknowledges them: in chunks that are filled
// in place and never moved. A chain that starts empty takes a chunk as large as the first write
// (at least kMinChunk), each further chunk twice the one before up to kChunk, and a chunk goes
// as soon as all of it is acknowledged: an idle stream holds no send memory, a stream sending
// in bulk settles on chunks of kChunk. Internal to src/quic.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kalondra::quic {

class SendChain {
 public:
  static constexpr std::size_t kMinChunk = 1024;
  static constexpr std::size_t kChunk = 64 * 1024;

  // Copies `data` behind the bytes already held.
  void append(std::span<const std::uint8_t> data);
  // The peer has everything before stream offset `offset`: the chunks wholly before it go.
  void acknowledge(std::uint64_t offset);
  // Up to out.size() pieces of the bytes from stream offset `from` on, in order; the number
  // of pieces. `total` gets the bytes they cover.
  std::size_t pieces(std::uint64_t from, std::span<ngtcp2_vec> out, std::size_t& total) const;
  // Drops every chunk (the stream is over); the offsets go on from end().
  void clear();

  std::uint64_t begin() const { return base_; }  // offset of the first byte held
  std::uint64_t end() const { return end_; }     // offset after the last byte written
  std::size_t capacity() const;                  // bytes allocated, filled or not
  std::size_t chunks() const { return chunks_.size(); }

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0, capacity = 0;
  };
  std::vector<Chunk> chunks_;  // few: a vector allocates nothing while the chain is empty
  std::uint64_t base_ = 0;     // stream offset of chunks_.front().data[0]
  std::uint64_t end_ = 0;
};

}  // namespace kalondra::quic
