#pragma once
// What the viewer's bar says of the link, once a second: the frame rate and the round trip,
// and whether the link falls behind, which the bar shows in the error colour.
//
// The link falls behind when either
// - the round trip is kSlowRoundTrip or more: the transport's smoothed estimate for the path to
//   the server, which the host's frames cross too, queueing included (a downlink that cannot
//   carry the frames holds this end's acknowledgements in the same queue); or
// - the frame loop waited for the decoder a quarter of the second or more: frames come faster
//   than this end shows them, so they queue up in the link behind it.

#include <chrono>
#include <string>

namespace kalondra::session {

inline constexpr std::chrono::milliseconds kSlowRoundTrip{250};

struct LinkStats {
  std::chrono::nanoseconds period{std::chrono::seconds(1)};  // what the figures cover
  double frames = 0;                                         // shown in the period
  std::chrono::nanoseconds round_trip{0};                    // 0: not known
  std::chrono::nanoseconds decoder_wait{0};  // the frame loop waited for the decoder
};

bool link_is_behind(const LinkStats& stats);

// "10 fps · 34 ms": frames per second and the round trip in whole milliseconds ("<1 ms" below
// one), or the frame rate alone while the round trip is not known.
std::string link_line(const LinkStats& stats);

}  // namespace kalondra::session
