#pragma once
// The unbounded queue from the host's input reader to the injector thread. push never waits;
// pop blocks until an event arrives or the queue is closed (then the rest is drained first).
// Either side may close it.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "input/input_event.h"

namespace kalondra::input {

class EventQueue {
 public:
  // False once the queue is closed: the event was not taken.
  bool push(InputEvent event);
  // The next event, or nothing once the queue is closed and empty.
  std::optional<InputEvent> pop();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<InputEvent> events_;
  bool closed_ = false;
};

}  // namespace kalondra::input
