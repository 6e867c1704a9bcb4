#pragma once
// The two small tasks that carry input over a split channel: the viewer's sender and the
// host's reader. Each owns its half of the channel until it ends; neither is awaited by its
// session, and both end without a message when the stream or their queue ends.

#include <memory>

#include "base/byte_stream.h"
#include "input/event_queue.h"
#include "secure/channel.h"
#include "session/console.h"
#include "session/input_channel.h"

namespace kalondra::session {

// Viewer: every event from `events` as one input record, until the channel closes or a send
// fails.
Task<void> input_sender(secure::SecureWriter writer, InputReceiver events);

// Host: every input record from `reader` onto `queue`, until the stream ends or fails or the
// queue is closed by the injector; closes the queue when it ends. Other session records are
// skipped; an undecodable input record is reported on `err` as "entrada ilegible: ..." and
// skipped.
Task<void> input_reader(secure::SecureReader reader, std::shared_ptr<input::EventQueue> queue,
                        LineSink err);

}  // namespace kalondra::session
