#include "session/input_channel.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

namespace kalondra::session {

namespace asio = boost::asio;

namespace detail {

// Events sit in a mutex-guarded deque; a one-slot runtime channel only rings the receiver's
// bell after each change, so a send from the window thread never waits for the runtime.
struct InputChannelState {
  explicit InputChannelState(const asio::any_io_executor& executor) : bell(executor, 1) {}

  void ring() { bell.try_send(boost::system::error_code{}); }

  std::mutex mutex;
  std::deque<input::InputEvent> events;
  bool sender_gone = false;
  bool receiver_gone = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
};

}  // namespace detail

InputSender::InputSender(std::shared_ptr<detail::InputChannelState> state)
    : state_(std::move(state)) {}

InputSender& InputSender::operator=(InputSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

InputSender::~InputSender() { close(); }

bool InputSender::send(input::InputEvent event) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->events.push_back(event);
  }
  state_->ring();
  return true;
}

void InputSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->ring();
  state_.reset();
}

InputReceiver::InputReceiver(std::shared_ptr<detail::InputChannelState> state)
    : state_(std::move(state)) {}

InputReceiver& InputReceiver::operator=(InputReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

InputReceiver::~InputReceiver() { close(); }

Task<std::optional<input::InputEvent>> InputReceiver::receive() {
  if (!state_) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->events.empty()) {
        input::InputEvent event = state_->events.front();
        state_->events.pop_front();
        co_return event;
      }
      if (state_->sender_gone) co_return std::nullopt;
    }
    // A send or close after the check above has rung already, so this returns at once.
    co_await state_->bell.async_receive(asio::use_awaitable);
  }
}

void InputReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->events.clear();
  }
  state_.reset();
}

InputChannel make_input_channel(const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::InputChannelState>(executor);
  return {InputSender(state), InputReceiver(state)};
}

}  // namespace kalondra::session
