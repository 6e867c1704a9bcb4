#include "session/input_tasks.h"

#include "base/fill.h"
#include "base/task_group.h"
#include "input/held_input.h"
#include "media/vp9.h"
#include "session/clipboard.h"
#include "session/input_record.h"

namespace kalondra::session {

namespace {

// The window's next event, in order: waited for until the window's channel ends or the task is
// cancelled; after a cancellation only what was queued by then. Nothing once none is left.
Task<std::optional<input::InputEvent>> next_event(InputReceiver& events, bool& stopped) {
  // A cancellation that came while the task was sending is seen here.
  if (!stopped && !co_await stop_requested()) {
    if (auto event = co_await events.receive()) co_return event;
  }
  stopped = true;
  co_return events.try_receive();
}

}  // namespace

Task<void> input_sender(secure::SecureWriter writer, InputReceiver events) {
  input::HeldInput held;
  bool stopped = false;
  while (auto event = co_await next_event(events, stopped)) {
    if (!co_await secure::send_record(writer, encode_input_record(*event))) co_return;
    held.applied(*event);
  }
  for (const auto& release : held.releases()) {
    if (!co_await secure::send_record(writer, encode_input_record(release))) co_return;
  }
  (void)co_await writer.wait_unacknowledged(0);
}

Task<void> record_sender(secure::SecureWriter writer,
                         ChannelReceiver<std::vector<std::uint8_t>> records) {
  while (auto record = co_await records.receive()) {
    if (!co_await secure::send_record(writer, *record)) co_return;
  }
  (void)co_await writer.wait_unacknowledged(0);
}

Task<void> input_forwarder(InputReceiver events,
                           std::shared_ptr<ChannelSender<std::vector<std::uint8_t>>> records) {
  input::HeldInput held;
  bool stopped = false;
  while (auto event = co_await next_event(events, stopped)) {
    if (!records->send(encode_input_record(*event))) co_return;
    held.applied(*event);
  }
  for (const auto& release : held.releases()) {
    if (!records->send(encode_input_record(release))) co_return;
  }
}

Task<void> input_reader(secure::SecureReader reader, std::shared_ptr<input::EventQueue> queue,
                        LineSink err, std::function<void()> keyframe_wanted,
                        ClipboardRecordHook clipboard_record, RecordHandler image_request) {
  for (;;) {
    auto plain = co_await secure::receive_record(reader);
    if (!plain) break;
    if (clipboard_record && !plain->empty() && (*plain)[0] == kClipboardKind) {
      clipboard_record(*plain);
      continue;
    }
    if (image_request && !plain->empty() && (*plain)[0] == media::kImageRequestKind) {
      image_request(*plain);
      continue;
    }
    if (keyframe_wanted && !plain->empty() && (*plain)[0] == media::kKeyframeRequestKind) {
      keyframe_wanted();
      continue;
    }
    if (plain->empty() || (*plain)[0] != kInputRecordKind) continue;
    auto event = decode_input_record(*plain);
    if (!event) {
      err(fill("entrada ilegible: {}\n", event.error().one_line()));
      continue;
    }
    if (!queue->push(*event)) break;
  }
  queue->close();
}

Task<void> keyframe_reader(secure::SecureReader reader, std::function<void()> keyframe_wanted,
                           ClipboardRecordHook clipboard_record, RecordHandler image_request) {
  for (;;) {
    auto plain = co_await secure::receive_record(reader);
    if (!plain) co_return;
    if (plain->empty()) continue;
    if (keyframe_wanted && (*plain)[0] == media::kKeyframeRequestKind) keyframe_wanted();
    if (clipboard_record && (*plain)[0] == kClipboardKind) clipboard_record(*plain);
    if (image_request && (*plain)[0] == media::kImageRequestKind) image_request(*plain);
  }
}

Task<void> image_request_forwarder(
    ChannelReceiver<media::ImageRequest> requests,
    std::shared_ptr<ChannelSender<std::vector<std::uint8_t>>> records) {
  while (auto request = co_await requests.receive()) {
    if (!records->send(media::encode_image_request(*request))) co_return;
  }
}

}  // namespace kalondra::session
