#include "base/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace kalondra {

namespace asio = boost::asio;

struct TaskGroup::Entry {
  explicit Entry(asio::any_io_executor executor) : strand(std::move(executor)) {}
  asio::any_io_executor strand;
  // Touched only on `strand`: the task's own completion and the emits run there.
  asio::cancellation_signal signal;
  bool done = false;
};

Task<bool> stop_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Error cancelled_error() { return Error("la tarea se canceló", ErrorKind::Cancelled); }

namespace {

Task<void> without_throwing_on_cancel(Task<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

}  // namespace

std::shared_ptr<TaskGroup> TaskGroup::create(asio::any_io_executor runtime,
                                             asio::any_io_executor home) {
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(runtime), std::move(home)));
}

TaskGroup::TaskGroup(asio::any_io_executor runtime, asio::any_io_executor home)
    : runtime_(std::move(runtime)), home_(std::move(home)), bell_(home_) {}

TaskGroup::Handle TaskGroup::start(Task<void> task) {
  auto entry = std::make_shared<Entry>(asio::make_strand(runtime_));
  {
    std::lock_guard lock(mutex_);
    running_.insert(entry);
  }
  asio::co_spawn(entry->strand, without_throwing_on_cancel(std::move(task)),
                 asio::bind_cancellation_slot(
                     entry->signal.slot(), [self = shared_from_this(), entry](std::exception_ptr) {
                       entry->done = true;
                       self->finished(entry);
                     }));
  return entry;
}

void TaskGroup::cancel(const Handle& handle) {
  asio::post(handle->strand, [handle] {
    if (!handle->done) handle->signal.emit(asio::cancellation_type::terminal);
  });
}

void TaskGroup::cancel_all() {
  std::vector<Handle> entries;
  {
    std::lock_guard lock(mutex_);
    entries.assign(running_.begin(), running_.end());
  }
  for (const auto& entry : entries) cancel(entry);
}

void TaskGroup::finished(const Handle& handle) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(handle);
  }
  asio::post(home_, [self = shared_from_this()] { self->bell_.cancel(); });
}

bool TaskGroup::running(const Handle& handle) {
  std::lock_guard lock(mutex_);
  return handle ? running_.contains(handle) : !running_.empty();
}

Task<void> TaskGroup::wait_until(const std::function<bool()>& done) {
  // A wake-up posted after the check below runs on `home` only once this wait has started, so
  // none is lost; a cancelled wait just looks again.
  while (!done()) {
    bell_.expires_at(asio::steady_timer::clock_type::time_point::max());
    boost::system::error_code ec;
    co_await bell_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<void> TaskGroup::wait(Handle handle) {
  co_await wait_until([this, &handle] { return !running(handle); });
}

Task<void> TaskGroup::wait_all() {
  co_await wait_until([this] { return !running(nullptr); });
}

}  // namespace kalondra
