#pragma once
// Tasks that their starter must be able to end and must see end: each runs on a strand of its
// own, can be cancelled, and is waited for before the starter lets go of what the tasks use.
//
// Cancelling a task emits terminal cancellation on its strand: the operation it waits on at that
// moment ends at once (with an error), and `stop_requested()` inside the task says so from then on.
// Tasks run with "throw if cancelled" off, so a cancelled task goes on along its own error path;
// it checks `stop_requested()` before reporting anything, so that nothing of it is seen.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/byte_stream.h"

namespace kalondra {

// Whether the task this runs in has been cancelled.
Task<bool> stop_requested();

// What a cancelled task returns when it must return an error.
Error cancelled_error();

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  struct Entry;
  // One started task: enough to cancel it and to wait for it.
  using Handle = std::shared_ptr<Entry>;

  // `runtime` is where the tasks run (each on a new strand of it); `home` is the executor of the
  // one task that waits for them (a strand, or a single-threaded context).
  static std::shared_ptr<TaskGroup> create(boost::asio::any_io_executor runtime,
                                           boost::asio::any_io_executor home);

  // Starts `task`. Its exceptions end it and are dropped.
  Handle start(Task<void> task);

  // Thread-safe; nothing happens for a task that has ended.
  void cancel(const Handle& handle);
  void cancel_all();

  // From `home` only. Resume once that task (or every task) has ended; not cancellable.
  Task<void> wait(Handle handle);
  Task<void> wait_all();

 private:
  TaskGroup(boost::asio::any_io_executor runtime, boost::asio::any_io_executor home);
  void finished(const Handle& handle);
  bool running(const Handle& handle);
  Task<void> wait_until(const std::function<bool()>& done);

  boost::asio::any_io_executor runtime_, home_;
  boost::asio::steady_timer bell_;  // on `home`: cancelled each time a task ends
  std::mutex mutex_;
  std::unordered_set<Handle> running_;
};

}  // namespace kalondra
