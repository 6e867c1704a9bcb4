#pragma once
// One viewer session: the viewing end of a connection. Agrees the encrypted channel as the
// caller, proves the password, then receives the host's frames: decodes each one, hands the
// picture to the window when there is one, saves the JPEG files when asked to, and stops at the
// frame limit. Returns success or the error that ended it.
//
// Frames are decoded and delivered on a thread of the session's own (session/frame_decoder.h)
// while the session receives and opens the next record; the thread has ended by the time the
// session returns, whichever way it ends. So have its tasks that send to the host: the window's
// input ends with a release of every key and button the window left down there.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"
#include "base/unbounded_channel.h"
#include "identity/identity.h"
#include "media/image_control.h"
#include "media/picture.h"
#include "media/records.h"
#include "protocol/msg_stream.h"
#include "session/console.h"
#include "session/input_channel.h"
#include "session/settings.h"

namespace kalondra::session {

using media::Picture;

// The window's side of a viewer session (window mode only).
struct ViewerWindow {
  // Puts the picture into the frame slot, replacing one the window has not taken yet. Holds
  // the slot's lock only for the swap.
  std::function<void(Picture)> put_frame;
  // Wakes the window's event loop with NewFrame; false when the event loop is gone.
  std::function<bool()> wake_new_frame;
  // The receiving end of the channel whose sending end the window holds; absent: no input.
  std::optional<InputReceiver> input;
  // Shows the session's verification code in the viewer's bar, once the host let this end in.
  std::function<void(std::string)> show_code;
  // Shows what the link does in the viewer's bar, once a second while frames may come: the
  // line of link_line() and whether the link falls behind (session/link_stats.h). Unset: nothing
  // is measured.
  std::function<void(std::string line, bool behind)> show_link;
  // The transport's round-trip estimate, 0 while not known; unset: not known.
  std::function<std::chrono::nanoseconds()> round_trip;
  // A clipboard shared with the host (feature `clipboard`): the texts the window's clipboard
  // took while the window had the focus, and where the host's texts go (the window makes them
  // its clipboard's). Either may be absent.
  std::optional<ChannelReceiver<std::string>> clipboard;
  std::function<void(std::string)> set_clipboard;
  // With the image control agreed: shows what the host lets the user choose and what is in force
  // (called on the session's task), and the receiving end of the user's choices.
  std::function<void(media::ImageState)> show_image_state;
  std::optional<ChannelReceiver<media::ImageRequest>> image_requests;
};

// How a session that did not fail ended.
struct ViewerEnd {
  // Empty when it stopped by itself (the frame limit, or the window gone); otherwise why the
  // host's side ended it, in one line: the stream's error after the first frame, or the host's
  // refusal to share its screen.
  std::string reason;
  // The stream's error behind `reason`, when that is what ended it.
  std::optional<Error> cause{};
};

// A cancelled session ends at its next wait and reports nothing more.
Task<Result<ViewerEnd>> run_viewer_session(protocol::MsgStream stream, ViewerSettings settings,
                                           std::optional<ViewerWindow> window = std::nullopt,
                                           Console console = system_console());

// A frame record's JPEG as a picture, checked against the record's width and height.
Result<Picture> decode_frame(const media::FrameRecord& frame);
// The same for a frame kept in its record, decoded into pixel memory of `pool` (when not null),
// where the picture's pixels go back once it is dropped.
Result<Picture> decode_frame(const media::ReceivedFrame& frame,
                             std::shared_ptr<media::PixelPool> pool);

// "fotograma-0001.jpg" for frame 1.
std::string frame_file_name(std::uint64_t number);

// The closing statistics line, line feed included.
std::string statistics_line(std::uint64_t frames, double seconds);

}  // namespace kalondra::session
