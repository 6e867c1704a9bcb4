// A stop request gives up the node's place in the cluster while its connections are still
// winding down, not after: the other nodes stop routing to it at once.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rendezvous/shutdown.h"

namespace kalondra::rendezvous {
namespace {

using namespace std::chrono_literals;

// A cluster that only notes how it was left.
class LeavingCluster final : public Cluster {
 public:
  LeavingCluster() : Cluster("nodo-a") {}
  void start(ClusterEvents&) override {}
  void stop(bool leave) override {
    ++stops;
    if (leave) left = true;
  }
  Result<> arrive(const std::string&, const std::string&) override { return {}; }
  Result<> leave(const std::string&) override { return {}; }
  Result<> offer(const std::string&, const std::string&) override { return {}; }
  Result<std::optional<Presence>> where(const std::string&) override {
    return std::optional<Presence>();
  }
  Result<std::optional<std::size_t>> take(std::span<const ClusterWindow>) override {
    return std::optional<std::size_t>();
  }
  Result<> send_incoming(const std::string&, const protocol::Msg&) override { return {}; }
  bool reachable() const override { return true; }

  std::atomic<bool> left{false};
  std::atomic<int> stops{0};
};

TEST(GracefulStopTest, TheClusterIsLeftWhileConnectionsWindDown) {
  boost::asio::io_context io;
  LeavingCluster cluster;
  bool refused = false;
  std::atomic<bool> left_while_running{false};
  // The connections wind down only once the cluster has been left, so the stop waits for that;
  // a stop that told the cluster only at the end would wait out the whole 30 s.
  StopSteps steps;
  steps.refuse = [&] { refused = true; };
  steps.cluster = &cluster;
  steps.running = [&]() -> std::size_t {
    if (!cluster.left) return 1;
    left_while_running = true;
    return 0;
  };
  steps.wind_down = 30s;
  steps.poll = 1ms;
  GracefulStop stop;
  auto done = boost::asio::co_spawn(io, stop.run(steps), boost::asio::use_future);
  io.run();
  done.get();
  stop.join();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(left_while_running);
  EXPECT_EQ(cluster.stops, 1);
}

TEST(GracefulStopTest, WithoutAClusterItWaitsForTheConnectionsUpToTheLimit) {
  boost::asio::io_context io;
  int polls = 0;
  StopSteps steps;
  steps.running = [&]() -> std::size_t { return ++polls < 5 ? 1 : 0; };
  steps.poll = 1ms;
  GracefulStop stop;
  boost::asio::co_spawn(io, stop.run(steps), boost::asio::detached);
  io.run();
  EXPECT_EQ(polls, 5);

  // Connections that never end are cut short once the limit has passed.
  boost::asio::io_context stuck_io;
  StopSteps stuck;
  stuck.running = [] { return std::size_t{1}; };
  stuck.wind_down = 20ms;
  stuck.poll = 1ms;
  GracefulStop stuck_stop;
  auto done = boost::asio::co_spawn(stuck_io, stuck_stop.run(stuck), boost::asio::use_future);
  stuck_io.run();
  done.get();
}

}  // namespace
}  // namespace kalondra::rendezvous
