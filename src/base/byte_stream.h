#pragma once
// One bidirectional, reliable, ordered byte stream: a QUIC stream in the program, an in-memory
// pipe in tests. Line framing and record protection are built on this and know nothing else.
//
// The receiving half (read_some) and the sending half (write_all, finish) may each be driven by
// a different task at the same time; one half is never used by two tasks at once.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace kalondra {

template <class T>
using Task = boost::asio::awaitable<T>;

// Where a stream's sending stands when a wait for acknowledgements ends: how many bytes of it
// the other end of the transport has acknowledged so far, the path's round-trip time without
// queueing (the smallest seen), and how many bytes the congestion controller lets be in flight
// on the path now. Zero where not known, or where no network is underneath.
struct SendProgress {
  std::uint64_t acknowledged = 0;
  std::chrono::nanoseconds round_trip{0};
  std::uint64_t congestion_window = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `buffer` (which is not empty) and returns how many. Returns 0
  // when the other side finished its sending half and every byte before that was read. A reset
  // from the other side is an error of kind Reset, distinct from that end.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;

  // Returns once every byte is accepted by the transport; suspends while its send buffer is full.
  virtual Task<Result<>> write_all(std::span<const std::uint8_t> data) = 0;

  // Waits until at most `at_most` of the bytes written so far are still unacknowledged: not yet
  // known to have reached the other end of the transport (written bytes the transport has not
  // even sent yet count too). Returns the stream's progress at that moment. Fails like
  // write_all once the stream is stopped or reset or its connection is gone. Driven by the task
  // that writes, never while a write_all of it is pending. A stream that does not track
  // acknowledgements returns at once.
  virtual Task<Result<SendProgress>> wait_unacknowledged(std::uint64_t at_most) {
    (void)at_most;
    co_return SendProgress{};
  }

  // Ends the sending half after the bytes already written.
  virtual Task<Result<>> finish() = 0;

  // Abandons both halves at once; the other side sees a reset. Never suspends.
  virtual void reset(std::uint64_t code = 0) = 0;
};

using ByteStreamPtr = std::shared_ptr<ByteStream>;

}  // namespace kalondra
