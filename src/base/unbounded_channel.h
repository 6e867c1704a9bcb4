#pragma once
// An unbounded channel from any thread to a task on the runtime: the sender never waits (it can
// be a window's thread), the receiver awaits values in order. Dropping the sending side ends the
// channel for the receiver once it has taken what is still queued; dropping the receiving side
// makes every later send return false. One receiving task at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/byte_stream.h"

namespace kalondra {

namespace detail {

// Values sit in a mutex-guarded deque; a one-slot runtime channel only rings the receiver's bell
// after each change, so a send never waits for the runtime.
template <class T>
struct ChannelState {
  explicit ChannelState(const boost::asio::any_io_executor& executor) : bell(executor, 1) {}

  void ring() { bell.try_send(boost::system::error_code{}); }

  // The sending side's end: the receiver still takes what is queued, then sees the end.
  void end_sending() {
    {
      std::lock_guard lock(mutex);
      sender_gone = true;
    }
    ring();
  }

  std::mutex mutex;
  std::deque<T> values;
  bool sender_gone = false;
  bool receiver_gone = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { close(); }

  // Never waits. False when the receiving side is gone (the value is dropped).
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->values.push_back(std::move(value));
    }
    state_->ring();
    return true;
  }

  void close() {
    if (!state_) return;
    state_->end_sending();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Ends a channel for its receiver as the sender's going does (what is queued is still taken),
// for whoever holds neither end: the owner of the task that receives, telling it to finish.
template <class T>
class ChannelCloser {
 public:
  ChannelCloser() = default;
  explicit ChannelCloser(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    state_->end_sending();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The next value in order, or nothing once the sending side is gone and the queue is empty
  // (or when the wait is cancelled).
  Task<std::optional<T>> receive() {
    if (!state_) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->values.empty()) {
          T value = std::move(state_->values.front());
          state_->values.pop_front();
          co_return value;
        }
        if (state_->sender_gone) co_return std::nullopt;
      }
      // A send or close after the check above has rung already, so this returns at once.
      boost::system::error_code ec;
      co_await state_->bell.async_receive(
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;  // the wait was cancelled
    }
  }

  // A closer for this channel (nothing happens through one of a receiver with no channel).
  ChannelCloser<T> closer() const { return ChannelCloser<T>(state_); }

  // The next value already queued, without waiting; nothing when none is.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->values.empty()) return std::nullopt;
    T value = std::move(state_->values.front());
    state_->values.pop_front();
    return value;
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->values.clear();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct UnboundedChannel {
  ChannelSender<T> sender;
  ChannelReceiver<T> receiver;
};

// The receiver's wake-ups run on `executor`.
template <class T>
UnboundedChannel<T> make_unbounded_channel(const boost::asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace kalondra
