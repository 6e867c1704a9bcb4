#include "session/link_stats.h"

#include <gtest/gtest.h>

namespace kalondra::session {
namespace {

using namespace std::chrono_literals;

TEST(LinkStats, TheBarsLineAndWhetherTheLinkFallsBehind) {
  struct Case {
    std::chrono::nanoseconds period;
    double frames;
    std::chrono::nanoseconds round_trip;
    std::chrono::nanoseconds decoder_wait;
    const char* line;
    bool behind;
  };
  const Case cases[] = {
      {1s, 10, 34ms, 0ns, "10 fps · 34 ms", false},
      {1s, 0, 0ns, 0ns, "0 fps", false},              // an unchanging screen, no sample yet
      {1s, 30, 400us, 0ns, "30 fps · <1 ms", false},  // loopback
      {1s, 10, 1499us, 0ns, "10 fps · 1 ms", false},  // whole milliseconds, rounded
      {1s, 10, 1500us, 0ns, "10 fps · 2 ms", false},
      {1100ms, 10, 20ms, 0ns, "9 fps · 20 ms", false},  // the period measured, not assumed
      {900ms, 10, 20ms, 0ns, "11 fps · 20 ms", false},
      {1s, 10, 249ms, 0ns, "10 fps · 249 ms", false},  // the round trip's bound
      {1s, 10, 250ms, 0ns, "10 fps · 250 ms", true},
      {1s, 4, 1200ms, 0ns, "4 fps · 1200 ms", true},
      {1s, 10, 20ms, 249ms, "10 fps · 20 ms", false},  // the decoder's bound: a quarter
      {1s, 10, 20ms, 250ms, "10 fps · 20 ms", true},
      {2s, 10, 0ns, 499ms, "5 fps", false},
      {2s, 10, 0ns, 500ms, "5 fps", true},
      {0ns, 0, 0ns, 0ns, "0 fps", false},  // nothing measured
  };
  for (const Case& c : cases) {
    LinkStats stats;
    stats.period = c.period;
    stats.frames = c.frames;
    stats.round_trip = c.round_trip;
    stats.decoder_wait = c.decoder_wait;
    EXPECT_EQ(link_line(stats), c.line) << c.line;
    EXPECT_EQ(link_is_behind(stats), c.behind) << c.line;
  }
}

}  // namespace
}  // namespace kalondra::session
