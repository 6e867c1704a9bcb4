#include "session/link_stats.h"

#include <cmath>

#include "base/fill.h"

namespace kalondra::session {

bool link_is_behind(const LinkStats& stats) {
  if (stats.round_trip >= kSlowRoundTrip) return true;
  return stats.period > std::chrono::nanoseconds(0) && stats.decoder_wait * 4 >= stats.period;
}

std::string link_line(const LinkStats& stats) {
  const double seconds = std::chrono::duration<double>(stats.period).count();
  const double rate = seconds > 0 ? stats.frames / seconds : 0;
  std::string line = fill("{} fps", std::llround(rate));
  if (stats.round_trip <= std::chrono::nanoseconds(0)) return line;
  if (stats.round_trip < std::chrono::milliseconds(1)) return line + " · <1 ms";
  const auto ms = std::llround(std::chrono::duration<double, std::milli>(stats.round_trip).count());
  return line + fill(" · {} ms", ms);
}

}  // namespace kalondra::session
