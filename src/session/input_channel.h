#pragma once
// The viewer's input channel: the window puts InputEvent values in from its own thread without
// ever waiting; input_sender awaits them on the runtime. Unbounded.
//
// Dropping the sending side ends the channel for the receiver once it has taken what is still
// queued; dropping the receiving side makes every later send return false.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>

#include "base/byte_stream.h"
#include "input/input_event.h"

namespace kalondra::session {

namespace detail {
struct InputChannelState;
}

class InputSender {
 public:
  InputSender() = default;
  explicit InputSender(std::shared_ptr<detail::InputChannelState> state);
  InputSender(InputSender&&) noexcept = default;
  InputSender& operator=(InputSender&& other) noexcept;
  ~InputSender();

  // Never waits. False when the receiving side is gone (the event is dropped).
  bool send(input::InputEvent event);
  void close();

 private:
  std::shared_ptr<detail::InputChannelState> state_;
};

class InputReceiver {
 public:
  InputReceiver() = default;
  explicit InputReceiver(std::shared_ptr<detail::InputChannelState> state);
  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&& other) noexcept;
  ~InputReceiver();

  // The next event in order, or nothing once the sending side is gone and the queue is empty.
  // One task at a time.
  Task<std::optional<input::InputEvent>> receive();
  void close();

 private:
  std::shared_ptr<detail::InputChannelState> state_;
};

struct InputChannel {
  InputSender sender;
  InputReceiver receiver;
};

// The receiver's wake-ups run on `executor`.
InputChannel make_input_channel(const boost::asio::any_io_executor& executor);

}  // namespace kalondra::session
