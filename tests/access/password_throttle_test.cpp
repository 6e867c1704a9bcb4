// Wrong passwords cost time: per viewer identity after three a minute, in total after ten.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "access/access.h"
#include "access/password_throttle.h"
#include "secure/harness.h"

namespace kalondra::access {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = PasswordThrottle::Clock;

TEST(PasswordThrottleTest, DelaysDoublePastTheFreeFailuresPerViewerAndInTotal) {
  PasswordThrottle throttle;
  const Clock::time_point t0{};
  // One identity: three free, then 1, 2, 4, 8, 16 s, then the ceiling.
  const Clock::duration one_viewer[] = {0s, 0s, 0s, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t i = 0; i < std::size(one_viewer); ++i) {
    EXPECT_EQ(throttle.failed("mallory", t0 + std::chrono::milliseconds(i)), one_viewer[i])
        << "failure " << i + 1;
  }
  // A minute after those, that identity starts afresh.
  EXPECT_EQ(throttle.failed("mallory", t0 + 61s), 0s);

  // Fresh identities each time: ten free in total, then doubling for everyone's wrong answers.
  PasswordThrottle many;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(many.failed("key" + std::to_string(i), t0), 0s);
  EXPECT_EQ(many.failed("key10", t0), 1s);
  EXPECT_EQ(many.failed("key11", t0), 2s);
  EXPECT_EQ(many.failed("key12", t0 + 60s), 0s) << "the first ones are a minute old";
}

TEST(PasswordThrottleTest, AWrongPasswordIsAnsweredOnlyAfterTheDelayAndARightOneAtOnce) {
  PasswordThrottle throttle;
  const auto now = Clock::now();
  for (int i = 0; i < 3; ++i) throttle.failed("viewer-key", now);  // the next one waits 1 s

  for (const bool right : {false, true}) {
    SCOPED_TRACE(right ? "right" : "wrong");
    asio::io_context io;
    auto pair = kalondra::testing::channel_pair(io);
    const auto start = Clock::now();
    auto host = asio::co_spawn(io, grant_access(pair.a, "secreto", 10s, &throttle, "viewer-key"),
                               asio::use_future);
    auto viewer =
        asio::co_spawn(io, request_access(pair.b, right ? "secreto" : "no"), asio::use_future);
    io.run();
    const auto answered = Clock::now() - start;
    EXPECT_EQ(host.get().has_value(), right);
    EXPECT_EQ(viewer.get().has_value(), right);
    if (!right) {
      EXPECT_GE(answered, 1s) << "the refusal waited";
    }
  }
}

}  // namespace
}  // namespace kalondra::access
