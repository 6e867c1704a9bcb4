#include "session/input_tasks.h"

#include "base/fill.h"
#include "media/vp9.h"
#include "session/input_record.h"

namespace kalondra::session {

Task<void> input_sender(secure::SecureWriter writer, InputReceiver events) {
  while (auto event = co_await events.receive()) {
    const auto record = encode_input_record(*event);
    if (!co_await secure::send_record(writer, record)) co_return;
  }
}

Task<void> record_sender(secure::SecureWriter writer,
                         ChannelReceiver<std::vector<std::uint8_t>> records) {
  while (auto record = co_await records.receive()) {
    if (!co_await secure::send_record(writer, *record)) co_return;
  }
}

Task<void> input_forwarder(InputReceiver events,
                           std::shared_ptr<ChannelSender<std::vector<std::uint8_t>>> records) {
  while (auto event = co_await events.receive()) {
    if (!records->send(encode_input_record(*event))) co_return;
  }
}

Task<void> input_reader(secure::SecureReader reader, std::shared_ptr<input::EventQueue> queue,
                        LineSink err, std::function<void()> keyframe_wanted,
                        RecordHandler image_request) {
  for (;;) {
    auto plain = co_await secure::receive_record(reader);
    if (!plain) break;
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
                           RecordHandler image_request) {
  for (;;) {
    auto plain = co_await secure::receive_record(reader);
    if (!plain) co_return;
    if (plain->empty()) continue;
    if (keyframe_wanted && (*plain)[0] == media::kKeyframeRequestKind) keyframe_wanted();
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
