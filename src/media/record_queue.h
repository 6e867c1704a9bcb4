#pragma once
// The bounded queue of frame records between the frame producer (a plain thread) and the host
// session (a task of the runtime). The producer's send blocks while the queue is full; the
// session awaits records without blocking a runtime thread.
//
// Why not the runtime's channel alone: its blocking send from outside the runtime needs the
// runtime to run the completion, and its close() leaves a blocked sender waiting. Here the
// records sit in a mutex-guarded deque with a condition variable for the producer, and a
// one-slot runtime channel only rings the receiver's bell after each change.
//
// Dropping either side closes the queue for the other: the producer's next (or current) send
// returns false; the receiver takes what is still queued and then sees the end.
//
// A queue made "on request" holds one record and wants one only after the receiver asked for it
// with request(): the producer, which waits for that before it even captures, then makes the
// record from the newest screen at the moment it is wanted, and nothing ever waits in the queue
// while a newer screen could be taken.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/byte_stream.h"

namespace kalondra::media {

namespace detail {
struct RecordQueueState;
}

class RecordSender {
 public:
  RecordSender() = default;
  explicit RecordSender(std::shared_ptr<detail::RecordQueueState> state);
  RecordSender(RecordSender&&) noexcept = default;
  RecordSender& operator=(RecordSender&& other) noexcept;
  ~RecordSender();

  // Waits while the queue is full. Returns false (the record is dropped) when the receiving
  // side is gone, also if it goes while this waits.
  bool send(std::vector<std::uint8_t> record);
  void close();

  // Waits until a record is wanted: there is room, and on a queue made on request the receiver
  // has asked. False (at once or while this waits) when the receiving side is gone.
  bool wait_wanted();

  bool receiver_gone() const;
  // Sleeps up to `timeout`, waking early when the receiving side goes; true when it has gone.
  bool wait_receiver_gone(std::chrono::nanoseconds timeout);

  // A call that ends this sender's wait_woken in progress, or else its next one, from any thread
  // (the screen source's "new image"). It keeps the queue's memory alive, not the queue open.
  // Nothing when the sender has no queue.
  std::function<void()> waker() const;
  // Sleeps until the waker was called since the last wait_woken, `deadline` passes
  // (time_point::max(): never) or the receiving side goes; true when it has gone.
  bool wait_woken(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<detail::RecordQueueState> state_;
};

class RecordReceiver {
 public:
  RecordReceiver() = default;
  explicit RecordReceiver(std::shared_ptr<detail::RecordQueueState> state);
  RecordReceiver(RecordReceiver&&) noexcept = default;
  RecordReceiver& operator=(RecordReceiver&& other) noexcept;
  ~RecordReceiver();

  // The next record in order, or nothing once the sending side is gone and the queue is empty
  // (or when the wait is cancelled). One task at a time.
  Task<std::optional<std::vector<std::uint8_t>>> receive();
  void close();

  // On a queue made on request: asks for one record (asking again before it came changes
  // nothing). Never blocks.
  void request();

 private:
  std::shared_ptr<detail::RecordQueueState> state_;
};

struct RecordQueue {
  RecordSender sender;
  RecordReceiver receiver;
};

// The receiver's wake-ups run on `executor`.
RecordQueue make_record_queue(const boost::asio::any_io_executor& executor,
                              std::size_t capacity = 2);

// One record at a time, made only when the receiver asked for it (see above).
RecordQueue make_requested_record_queue(const boost::asio::any_io_executor& executor);

}  // namespace kalondra::media
