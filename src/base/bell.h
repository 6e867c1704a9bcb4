#pragma once
// A wake-up from any thread to the one task that waits for it. ring() never waits and never
// needs the runtime to run; a ring while nobody waits is kept (one at most) for the next wait.
// A ring only says "look again": the waiter checks what it waits for before each wait.
//
// Built on the runtime's one-slot channel. Boost 1.81's channel stops keeping a ring once a
// wait on it has been cancelled (until the next wait starts), so a ring that came in between
// would be lost; wait() sets the channel back after a cancelled wait. The same channel must not
// be rung once its runtime has begun to shut down with a wait pending (it would fail on the
// wait the shutdown took away); close() may be called then, which is why a change that is for
// good (a stream that is gone, a worker that has ended) closes the bell instead of ringing it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/byte_stream.h"

namespace kalondra {

class Bell {
 public:
  // The waiter resumes on `executor`.
  explicit Bell(const boost::asio::any_io_executor& executor);

  // From any thread.
  void ring();
  // A ring for good: every wait from now on returns at once. From any thread, also while the
  // runtime shuts down.
  void close();

  // Resumes at the next ring, or at once when one came while nobody waited or the bell is
  // closed. False when the wait was cancelled. One task at a time.
  Task<bool> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace kalondra
