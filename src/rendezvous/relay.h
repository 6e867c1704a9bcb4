#pragma once
// Copies bytes both ways between two streams, unchanged, until both directions have ended.
// Each direction has one fixed buffer and reads only after the path toward the other side
// carried the previous bytes (at most a congestion window unacknowledged), so a slow reader
// slows its sender, memory stays bounded and no queue builds up in the server. A finish on one side
// becomes a finish on the other; a reset (or a failed write) resets the other side.

#include <atomic>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/byte_stream.h"
#include "protocol/msg_stream.h"

namespace kalondra::rendezvous {

inline constexpr std::size_t kRelayBufferSize = 64 * 1024;

struct RelayTotals {
  std::uint64_t a_to_b = 0;
  std::uint64_t b_to_a = 0;
  bool clean = true;  // both directions ended with a finish, not a reset or an error
};

// `a_in` and `b_in` may hold bytes that arrived behind the last line read from them; those go
// out first. Each chunk forwarded either way is also added to `carried` when given.
Task<RelayTotals> relay_streams(protocol::BufferedReader& a_in, ByteStream& a_out,
                                protocol::BufferedReader& b_in, ByteStream& b_out,
                                std::size_t buffer_size = kRelayBufferSize,
                                std::atomic<std::uint64_t>* carried = nullptr);

// The first message on a relay stream, which says what the stream is for; a stream that says
// nothing for `within` is reset.
Task<Result<protocol::Msg>> read_first_msg(protocol::MsgStream& lines, ByteStreamPtr stream,
                                           std::chrono::milliseconds within);

// Counts a running task for as long as it lives.
class TaskCount {
 public:
  explicit TaskCount(std::atomic<int>& n) : n_(n) { ++n_; }
  ~TaskCount() { --n_; }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;

 private:
  std::atomic<int>& n_;
};

}  // namespace kalondra::rendezvous
