#include "media/record_queue.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kalondra::media {

namespace asio = boost::asio;

namespace detail {

struct RecordQueueState {
  RecordQueueState(const asio::any_io_executor& executor, std::size_t limit, bool requested)
      : capacity(limit), on_request(requested), bell(executor, 1) {}

  // With limit 2 and one record queued, a plain queue still wants another. A requested queue has
  // limit 1, so it needs an empty deque and `asked` set.
  bool wanted() const {  // under the mutex
    return records.size() < capacity && (!on_request || asked);
  }

  // A ring says "look again"; rings that find nothing new are harmless.
  void ring() { bell.try_send(boost::system::error_code{}); }

  const std::size_t capacity;
  const bool on_request;
  std::mutex mutex;
  // The producer waits here while the queue is full, while it sleeps between cycles and while it
  // waits for a new image (the waker rings here too).
  std::condition_variable space;
  std::deque<std::vector<std::uint8_t>> records;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool asked = false;  // on request: the receiver wants the next record
  bool woken = false;  // the sender's waker was called since its last wait_woken
  // One slot is enough: a ring that finds it taken is dropped, but the one already there still
  // makes the receiver look at the deque again.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
};

}  // namespace detail

RecordSender::RecordSender(std::shared_ptr<detail::RecordQueueState> state)
    : state_(std::move(state)) {}

RecordSender& RecordSender::operator=(RecordSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

RecordSender::~RecordSender() { close(); }

bool RecordSender::send(std::vector<std::uint8_t> record) {
  if (!state_) return false;
  {
    std::unique_lock lock(state_->mutex);
    state_->space.wait(
        lock, [&] { return state_->receiver_gone || state_->records.size() < state_->capacity; });
    if (state_->receiver_gone) return false;
    state_->records.push_back(std::move(record));
    state_->asked = false;
  }
  state_->ring();
  return true;
}

void RecordSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->ring();
  state_.reset();
}

bool RecordSender::wait_wanted() {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  // This reserves nothing, but with a single producer the room seen here lasts until its send(),
  // since the receiver only removes records.
  state_->space.wait(lock, [&] { return state_->receiver_gone || state_->wanted(); });
  return !state_->receiver_gone;
}

bool RecordSender::receiver_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->receiver_gone;
}

bool RecordSender::wait_receiver_gone(std::chrono::nanoseconds timeout) {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  // A request or a freed slot also wakes this wait, but the predicate sends it back to sleep for
  // the time left.
  return state_->space.wait_for(lock, timeout, [&] { return state_->receiver_gone; });
}

std::function<void()> RecordSender::waker() const {
  if (!state_) return {};
  return [state = state_] {
    {
      std::lock_guard lock(state->mutex);
      state->woken = true;
    }
    state->space.notify_all();
  };
}

bool RecordSender::wait_woken(std::chrono::steady_clock::time_point deadline) {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  auto done = [&] { return state_->receiver_gone || state_->woken; };
  if (deadline == std::chrono::steady_clock::time_point::max())
    state_->space.wait(lock, done);
  else
    state_->space.wait_until(lock, deadline, done);
  state_->woken = false;
  return state_->receiver_gone;
}

RecordReceiver::RecordReceiver(std::shared_ptr<detail::RecordQueueState> state)
    : state_(std::move(state)) {}

RecordReceiver& RecordReceiver::operator=(RecordReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

RecordReceiver::~RecordReceiver() { close(); }

Task<std::optional<std::vector<std::uint8_t>>> RecordReceiver::receive() {
  if (!state_) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      // Looked at before `sender_gone`, so records queued before the sender closed are still
      // delivered.
      if (!state_->records.empty()) {
        std::vector<std::uint8_t> record = std::move(state_->records.front());
        state_->records.pop_front();
        state_->space.notify_one();
        co_return record;
      }
      if (state_->sender_gone) co_return std::nullopt;
    }
    // A send or close after the check above has rung already, so this returns at once.
    boost::system::error_code ec;
    // The lock's block has ended by now: a mutex held across co_await would block the producer and
    // might be unlocked on another thread.
    co_await state_->bell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;  // the wait was cancelled
  }
}

void RecordReceiver::request() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->asked = true;
  }
  state_->space.notify_all();
}

void RecordReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->records.clear();
  }
  state_->space.notify_all();
  state_.reset();
}

RecordQueue make_record_queue(const asio::any_io_executor& executor, std::size_t capacity) {
  // A capacity of 0 would leave send() waiting for room that can never appear, so it becomes 1.
  auto state =
      std::make_shared<detail::RecordQueueState>(executor, capacity == 0 ? 1 : capacity, false);
  return {RecordSender(state), RecordReceiver(state)};
}

RecordQueue make_requested_record_queue(const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::RecordQueueState>(executor, 1, true);
  return {RecordSender(state), RecordReceiver(state)};
}

}  // namespace kalondra::media
