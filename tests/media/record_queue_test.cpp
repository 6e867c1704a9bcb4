#include "media/record_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "media/queue_support.h"

namespace kalondra::media {
namespace {

using testing::receive_now;
using Bytes = std::vector<std::uint8_t>;

// Waits for a condition another thread makes true; never fails by itself.
template <class F>
void wait_until(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(RecordQueue, DeliversInOrderThenTheEnd) {
  boost::asio::io_context context;
  auto [sender, receiver] = make_record_queue(context.get_executor());
  ASSERT_TRUE(sender.send({1}));
  ASSERT_TRUE(sender.send({2, 2}));
  sender.close();
  EXPECT_EQ(receive_now(context, receiver), Bytes{1});
  EXPECT_EQ(receive_now(context, receiver), (Bytes{2, 2}));
  EXPECT_EQ(receive_now(context, receiver), std::nullopt);
  EXPECT_EQ(receive_now(context, receiver), std::nullopt);
  EXPECT_FALSE(sender.send({3})) << "a closed sender sends nothing";
}

TEST(RecordQueue, WakesAReceiverWaitingOnAnotherThread) {
  boost::asio::io_context context;
  auto [sender, receiver] = make_record_queue(context.get_executor());
  std::thread producer([&sender = sender] {
    for (std::uint8_t i = 0; i < 20; ++i) sender.send({i});
    sender.close();
  });
  for (std::uint8_t i = 0; i < 20; ++i) ASSERT_EQ(receive_now(context, receiver), Bytes{i});
  EXPECT_EQ(receive_now(context, receiver), std::nullopt);
  producer.join();
}

TEST(RecordQueue, SenderWaitsWhileTwoRecordsWait) {
  boost::asio::io_context context;
  auto [sender, receiver] = make_record_queue(context.get_executor(), 2);
  std::atomic<int> sent = 0;
  std::thread producer([&sender = sender, &sent] {
    for (std::uint8_t i = 0; i < 3; ++i) {
      if (!sender.send({i})) return;
      ++sent;
    }
  });
  wait_until([&] { return sent == 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong third send
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(receive_now(context, receiver), Bytes{0});
  producer.join();
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(receive_now(context, receiver), Bytes{1});
  EXPECT_EQ(receive_now(context, receiver), Bytes{2});
}

TEST(RecordQueue, DroppingTheReceiverReleasesABlockedSender) {
  boost::asio::io_context context;
  auto queue = make_record_queue(context.get_executor(), 2);
  std::atomic<bool> third_accepted = true;
  std::thread producer([&sender = queue.sender, &third_accepted] {
    sender.send({0});
    sender.send({1});
    third_accepted = sender.send({2});  // blocks until the receiver goes
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  { RecordReceiver gone = std::move(queue.receiver); }
  producer.join();
  EXPECT_FALSE(third_accepted);
  EXPECT_FALSE(queue.sender.send({3}));
}

// The screen source's "new image": a call before the wait is not lost (the producer looked at
// the source just before it), one call ends one wait, and a leaving receiver ends any wait.
TEST(RecordQueue, TheWakerEndsTheSendersWaitForAnImage) {
  using Clock = std::chrono::steady_clock;
  boost::asio::io_context context;
  auto queue = make_record_queue(context.get_executor());
  const std::function<void()> wake = queue.sender.waker();
  ASSERT_TRUE(wake);

  wake();
  EXPECT_FALSE(queue.sender.wait_woken(Clock::time_point::max())) << "called before the wait";
  // Consumed: the next wait lasts to its deadline.
  EXPECT_FALSE(queue.sender.wait_woken(Clock::now() + std::chrono::milliseconds(5)));

  std::thread capture([&wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    wake();
  });
  EXPECT_FALSE(queue.sender.wait_woken(Clock::time_point::max())) << "called from another thread";
  capture.join();

  std::thread session([&receiver = queue.receiver] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    receiver.close();
  });
  EXPECT_TRUE(queue.sender.wait_woken(Clock::time_point::max()));
  session.join();
  wake();  // the waker outlives the queue's sides harmlessly
  queue.sender.close();
  wake();
  EXPECT_FALSE(RecordSender().waker());
}

}  // namespace
}  // namespace kalondra::media
