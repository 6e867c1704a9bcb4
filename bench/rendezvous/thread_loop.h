#pragma once
// One io_context on one thread of its own, whose CPU time can be read: each side of a
// benchmark runs on one, so the server's (or a node's) cost is its thread's clock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <pthread.h>

#include <ctime>
#include <thread>

#include "base/byte_stream.h"

namespace kalondra::bench {

struct Loop {
  Loop() : guard(io.get_executor()), thread([this] { io.run(); }) {
    pthread_getcpuclockid(thread.native_handle(), &clock);
  }
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  double cpu_seconds() const {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  // Runs `task` on the loop's thread and waits for its result.
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::thread thread;
  clockid_t clock{};
};

}  // namespace kalondra::bench
