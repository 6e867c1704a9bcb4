#pragma once
// The viewer's decode thread. The session hands it one received frame at a time and goes on
// receiving and opening the next record while this one is decoded; with the next record in
// hand it waits until the decoder is free again (a hand-off of depth one), so no frame is ever
// dropped and the frames are delivered in the order they came.
//
// Delivering a frame, on the decode thread, in this order: decode it (checked against its
// record's width and height), count it, print "primer fotograma" for the first, hand the picture
// to the window and wake it, save the JPEG into the frames folder. In the VP9 stream, exact
// tiles are laid over every picture, and a record of tiles shows the last picture again with
// them (neither counted nor saved). A frame that fails, or a
// window that is gone, ends the decoder's work: it takes no further frame, and the session learns
// why at once, also while it waits for the next record (ended()).
//
// The owner calls stop() on every way out, which ends the thread before the decoder is
// destroyed; a frame still being decoded then delivers nothing. The destructor stops and joins
// too, blocking, for a session frame torn down while suspended.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/byte_stream.h"
#include "base/error.h"
#include "media/picture.h"
#include "media/records.h"
#include "session/console.h"

namespace kalondra::session {

namespace detail {
struct FrameDecoderState;
}

// What the decode thread does with each picture.
struct FrameDelivery {
  // Window mode: the window's slot and its wake-up (false when the event loop is gone). Without
  // them the picture is only decoded, which checks it.
  std::function<void(media::Picture)> put_frame;
  std::function<bool()> wake_new_frame;
  std::optional<std::filesystem::path> frames_folder;
  Console console;
  // The VP9 stream was agreed: its frames (saved as JPEG files of the decoded pictures) and its
  // exact tiles come here too. An undecodable frame is reported once, not shown, and
  // ask_keyframe (called on the decode thread) asks the host for a keyframe, once until one
  // decodes.
  bool vp9 = false;
  std::function<void()> ask_keyframe;
};

class FrameDecoder {
 public:
  // The session's waits complete on `executor`.
  FrameDecoder(const boost::asio::any_io_executor& executor, FrameDelivery delivery);
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;
  ~FrameDecoder();

  // Waits until the frame handed over before has been delivered, then hands `frame` over and
  // returns true at once. False, with `frame` not taken, when the decoder's work has ended (a
  // frame failed or the window is gone: see failure() and window_gone()) or the wait was
  // cancelled.
  Task<bool> hand_over(media::ReceivedFrame frame);

  // Waits until every frame handed over has been delivered or has failed. Returns early when
  // the wait is cancelled.
  Task<void> drain();

  // Waits until the decoder's work has ended (a frame failed or the window is gone), which the
  // session must notice even while no further record comes. Returns early when cancelled.
  Task<void> ended();

  // Ends the thread, and resumes once it has ended, without holding up a runtime thread. A frame
  // in work delivers nothing more.
  Task<void> stop();

  // What the delivered frames left; read after drain() or a refused hand_over().
  std::uint64_t shown() const;
  std::optional<Error> failure() const;
  bool window_gone() const;

 private:
  std::shared_ptr<detail::FrameDecoderState> state_;
  std::thread thread_;
};

}  // namespace kalondra::session
