// The X11 capture feeding the frame producer on a private Xvfb, as the host runs them, read back
// as the viewer reads its records.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "capture/displays.h"
#include "capture/xvfb.h"
#include "media/decoder.h"
#include "media/producer.h"
#include "media/records.h"
#include "media/queue_support.h"

namespace kalondra::capture {
namespace {

using namespace std::chrono_literals;
using kalondra::testing::XvfbTest;

// Passes a source through and counts the images its capture thread put into its slot (the
// calls of its listener), so that the test can wait until a change was taken in.
class CountedSource final : public FrameSource {
 public:
  explicit CountedSource(std::unique_ptr<FrameSource> inner) : inner_(std::move(inner)) {
    signals_ = inner_->set_frame_listener([this] {
      std::lock_guard lock(mutex_);
      ++puts_;
      changed_.notify_all();
      if (forward_) forward_();
    });
  }
  ~CountedSource() override {
    inner_->set_frame_listener({});
    inner_.reset();
  }

  Result<std::optional<RawFrame>> next_frame() override { return inner_->next_frame(); }
  DisplayInfo info() const override { return inner_->info(); }
  bool set_frame_listener(std::function<void()> listener) override {
    std::lock_guard lock(mutex_);
    forward_ = std::move(listener);
    return signals_;
  }
  void give_back(std::vector<std::uint8_t> pixels) override {
    {
      std::lock_guard lock(mutex_);
      ++given_back_;
    }
    inner_->give_back(std::move(pixels));
  }

  bool signals() const { return signals_; }
  int puts() {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  int given_back() {
    std::lock_guard lock(mutex_);
    return given_back_;
  }
  // Waits until `count` images were put; the limit only guards against a hang.
  bool wait_puts(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return puts_ >= count; });
  }

 private:
  std::unique_ptr<FrameSource> inner_;
  bool signals_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> forward_;
  int puts_ = 0;
  int given_back_ = 0;
};

// Red, green, blue of pixel (x, y) of a frame record's image, decoded as the viewer does.
struct Picture {
  media::DecodedImage image;
  std::array<int, 3> rgb(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

std::optional<Picture> decode(const std::vector<std::uint8_t>& record) {
  auto parsed = media::parse_record(record);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().one_line();
    return std::nullopt;
  }
  const auto* frame = std::get_if<media::FrameRecord>(&*parsed);
  if (!frame) {
    ADD_FAILURE() << "not a frame record";
    return std::nullopt;
  }
  auto image = media::decode_jpeg(frame->image);
  if (!image) {
    ADD_FAILURE() << image.error().one_line();
    return std::nullopt;
  }
  EXPECT_EQ(image->width, frame->width);
  EXPECT_EQ(image->height, frame->height);
  return Picture{std::move(*image)};
}

// Within what JPEG at quality 100 changes on a flat area.
void expect_near(const std::array<int, 3>& got, unsigned long rgb, const std::string& where) {
  const std::array<int, 3> want = {static_cast<int>((rgb >> 16) & 0xFF),
                                   static_cast<int>((rgb >> 8) & 0xFF),
                                   static_cast<int>(rgb & 0xFF)};
  int off = 0;
  for (int i = 0; i < 3; ++i) off = std::max(off, std::abs(got[i] - want[i]));
  EXPECT_LE(off, 4) << where << ": " << got[0] << "," << got[1] << "," << got[2] << " instead of "
                    << want[0] << "," << want[1] << "," << want[2];
}

class X11ProducerTest : public XvfbTest {};

// The viewer asks for nothing while a burst of changes happens, each one taken in by the
// capture before the next; once the screen is still, the record it then gets shows the screen
// as it ended, not an image from the middle of the burst.
TEST_F(X11ProducerTest, AfterABurstOfChangesTheViewerGetsTheScreenAsItEnded) {
  const std::vector<std::vector<std::string>> servers = {{}, {"-extension", "DAMAGE"}};
  constexpr unsigned long kColours[] = {0xC03010, 0x20A040, 0x3050E0, 0xF0F020, 0x8040C0};
  auto place = [](int k) { return std::array<int, 2>{100 + k * 200, 200}; };  // x, y of box k
  constexpr int kSide = 120;
  for (const auto& extra : servers) {
    const std::string server = extra.empty() ? "XDamage" : "sin XDamage";
    if (!extra.empty()) restart(extra);
    xvfb_->fill(0, 0, 1280, 720, 0x000000);
    auto opened = open_source({.test_pattern = false, .display = 0});
    ASSERT_TRUE(opened) << opened.error().one_line();
    auto counted = std::make_unique<CountedSource>(std::move(*opened));
    CountedSource& source = *counted;
    EXPECT_TRUE(source.signals()) << server;

    boost::asio::io_context context;
    auto queue = media::make_requested_record_queue(context.get_executor());
    media::ProducerConfig config;
    config.interval = media::interval_from_fps(30);
    config.source = std::move(counted);
    config.queue = std::move(queue.sender);
    config.quality = 100;  // 4:4:4, so that colours come back nearly as drawn
    std::thread producer = media::start_producer(std::move(config));

    queue.receiver.request();
    auto first = media::testing::receive_now(context, queue.receiver);
    ASSERT_TRUE(first) << server;
    if (auto picture = decode(*first)) expect_near(picture->rgb(640, 360), 0x000000, server);

    for (int k = 0; k < 5; ++k) {
      const int before = source.puts();
      const auto [x, y] = place(k);
      xvfb_->fill(x, y, kSide, kSide, kColours[k]);
      ASSERT_TRUE(source.wait_puts(before + 1)) << server << ": change " << k;
    }

    queue.receiver.request();
    auto last = media::testing::receive_now(context, queue.receiver);
    ASSERT_TRUE(last) << server;
    if (auto picture = decode(*last)) {
      for (int k = 0; k < 5; ++k) {
        const auto [x, y] = place(k);
        expect_near(picture->rgb(x + kSide / 2, y + kSide / 2), kColours[k],
                    server + ", box " + std::to_string(k));
      }
      expect_near(picture->rgb(50, 50), 0x000000, server + ", background");
    }
    EXPECT_GE(source.given_back(), 2) << server << ": the producer gives every buffer back";

    queue.receiver.close();
    producer.join();
  }
}

}  // namespace
}  // namespace kalondra::capture
