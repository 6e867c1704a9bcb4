#pragma once
// The two small tasks that carry input over a split channel: the viewer's sender and the
// host's reader. Each owns its half of the channel until it ends; neither is awaited by its
// session, and both end without a message when the stream or their queue ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/byte_stream.h"
#include "base/unbounded_channel.h"
#include "input/event_queue.h"
#include "media/image_control.h"
#include "secure/channel.h"
#include "session/console.h"
#include "session/input_channel.h"

namespace kalondra::session {

// Viewer: every event from `events` as one input record, until the channel ends (its sender
// gone, or a closer used: the events queued by then still go), a send fails or the task is
// cancelled. Then a release for every character, key and button it sent down and not up, so
// that nothing stays down on the host, and a wait until the stream has carried them: whoever
// ends the session may reset the stream right after. A cancellation ends that wait.
Task<void> input_sender(secure::SecureWriter writer, InputReceiver events);

// Viewer of a VP9 stream: every record from `records` in order, until the channel ends or a
// send fails; then, as input_sender, a wait until the stream has carried them.
Task<void> record_sender(secure::SecureWriter writer,
                         ChannelReceiver<std::vector<std::uint8_t>> records);

// Viewer of a VP9 stream: every event from `events` as one input record onto `records`, and the
// releases at the end, as input_sender does; ends when either channel does or when cancelled.
Task<void> input_forwarder(InputReceiver events,
                           std::shared_ptr<ChannelSender<std::vector<std::uint8_t>>> records);

// Host: a clipboard record of the viewer's (session/clipboard.h), for a session that shares it.
using ClipboardRecordHook = std::function<void(std::span<const std::uint8_t>)>;
// A record from the viewer handed to its reader (the image control's requests).
using RecordHandler = std::function<void(std::span<const std::uint8_t>)>;

// Host: every input record from `reader` onto `queue`, until the stream ends or fails or the
// queue is closed by the injector; closes the queue when it ends. Other session records are
// skipped; an undecodable input record is reported on `err` as "entrada ilegible: ..." and
// skipped.
Task<void> input_reader(secure::SecureReader reader, std::shared_ptr<input::EventQueue> queue,
                        LineSink err, std::function<void()> keyframe_wanted = {},
                        ClipboardRecordHook clipboard_record = {},
                        RecordHandler image_request = {});

// Host without control, of a VP9 stream or with the image control: each keyframe request the
// viewer sends calls `keyframe_wanted`, each image request (media/image_control.h) goes to
// `image_request`, a shared clipboard's records to `clipboard_record` (any may be empty); input
// and every other record are skipped. Given to input_reader too, for sessions with control.
// Ends when the stream ends or fails.
Task<void> keyframe_reader(secure::SecureReader reader, std::function<void()> keyframe_wanted,
                           ClipboardRecordHook clipboard_record = {},
                           RecordHandler image_request = {});

// Viewer with the image control: every request from `requests` as one record onto `records`,
// until either ends.
Task<void> image_request_forwarder(
    ChannelReceiver<media::ImageRequest> requests,
    std::shared_ptr<ChannelSender<std::vector<std::uint8_t>>> records);

}  // namespace kalondra::session
