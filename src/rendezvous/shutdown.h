#pragma once
// How a server stops when asked to: it refuses new work and, at once, gives up its place in the
// cluster, so that the other nodes stop sending it devices and requests while its own
// connections are still winding down; then it waits for those for a while, and ends.

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "base/byte_stream.h"
#include "rendezvous/cluster.h"

namespace kalondra::rendezvous {

struct StopSteps {
  std::function<void()> refuse;          // stop accepting, close the connections
  Cluster* cluster = nullptr;            // left at once when set
  std::function<std::size_t()> running;  // tasks still winding down
  std::chrono::milliseconds wind_down{3000};
  std::chrono::milliseconds poll{20};
};

class GracefulStop {
 public:
  GracefulStop() = default;
  GracefulStop(const GracefulStop&) = delete;
  GracefulStop& operator=(const GracefulStop&) = delete;
  ~GracefulStop() { join(); }

  // Refuses new work, starts leaving the cluster (on a thread of its own: the database may be
  // slow, and the executor keeps serving the wind-down meanwhile), then waits until nothing runs
  // or `wind_down` has passed.
  Task<void> run(StopSteps steps);
  // Waits for the cluster to be left; called before the cluster is destroyed.
  void join();

 private:
  std::thread leaving_;
};

}  // namespace kalondra::rendezvous
