// The VP9 screen stream on synthesised 1920 x 1080 desktops (desktop_scenes.h): encoding and
// decoding per frame, bytes per frame, keyframe sizes and what they hold a link for; whole-frame
// JPEG of the same screens beside it.
//
// Encoding runs 30 frames after the keyframe before it is measured (the frames right after a
// keyframe refine what it left coarse), then 120 frames, 100 ms apart in stream time. Counters:
// bytes (mean record bytes per frame), cpu_ms (process CPU per frame, encoder threads
// included), key_bytes (the stream's first frame).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "desktop_scenes.h"
#include "media/encoder.h"
#include "media/vp9.h"

namespace {

using kalondra::bench::DesktopScenes;
using kalondra::bench::Scene;
using kalondra::capture::RawFrame;
namespace media = kalondra::media;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::uint32_t kWarmFrames = 30;
constexpr std::int64_t kFrames = 120;

DesktopScenes& scenes() {
  static DesktopScenes instance(kWidth, kHeight);
  return instance;
}

double process_cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

std::unique_ptr<media::Vp9Encoder> make_encoder(benchmark::State& state, int speed,
                                                unsigned threads, std::uint64_t rate,
                                                bool cap_keyframes = true,
                                                std::uint32_t interval_ms = 100) {
  media::detail::Vp9Tuning tuning;
  tuning.speed = speed;
  tuning.cap_keyframes = cap_keyframes;
  tuning.fixed_interval_ms = interval_ms;
  auto encoder = media::Vp9Encoder::create(
      {.quality = 75, .max_width = 1920, .threads = threads, .start_bits_per_second = rate},
      tuning);
  if (!encoder) {
    state.SkipWithError(encoder.error().one_line().c_str());
    return nullptr;
  }
  return std::move(*encoder);
}

// Args: scene, speed, threads.
void BM_Vp9Encode(benchmark::State& state) {
  const auto scene = static_cast<Scene>(state.range(0));
  state.SetLabel(std::string(kalondra::bench::scene_name(scene)));
  auto encoder = make_encoder(state, static_cast<int>(state.range(1)),
                              static_cast<unsigned>(state.range(2)), 4'000'000);
  if (!encoder) return;
  RawFrame frame;
  std::size_t key_bytes = 0;
  for (std::uint32_t n = 0; n <= kWarmFrames; ++n) {
    scenes().render(scene, n, frame);
    auto record = encoder->encode(frame, false);
    if (!record) return state.SkipWithError(record.error().one_line().c_str());
    if (n == 0) key_bytes = record->size();
  }
  std::uint32_t n = kWarmFrames + 1;
  std::size_t bytes = 0, max_bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scenes().render(scene, n++, frame);
    const double cpu_before = process_cpu_ms();
    state.ResumeTiming();
    auto record = encoder->encode(frame, false);
    state.PauseTiming();
    cpu += process_cpu_ms() - cpu_before;
    if (!record) return state.SkipWithError(record.error().one_line().c_str());
    bytes += record->size();
    max_bytes = std::max(max_bytes, record->size());
    state.ResumeTiming();
  }
  const auto frames = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes) / frames;
  state.counters["max_bytes"] = static_cast<double>(max_bytes);
  state.counters["cpu_ms"] = cpu / frames;
  state.counters["key_bytes"] = static_cast<double>(key_bytes);
}

void encode_args(benchmark::internal::Benchmark* b) {
  for (int scene = 0; scene < 4; ++scene) b->Args({scene, 8, 2});
  for (int scene = 0; scene < 4; ++scene) b->Args({scene, 9, 2});
  for (int scene = 0; scene < 4; ++scene) b->Args({scene, 8, 1});
}
BENCHMARK(BM_Vp9Encode)
    ->ArgNames({"scene", "speed", "threads"})
    ->Apply(encode_args)
    ->Iterations(kFrames)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same screens as whole-frame JPEG records at quality 75, for comparison.
void BM_JpegEncode(benchmark::State& state) {
  const auto scene = static_cast<Scene>(state.range(0));
  state.SetLabel(std::string(kalondra::bench::scene_name(scene)));
  RawFrame frame;
  std::uint32_t n = kWarmFrames + 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scenes().render(scene, n++, frame);
    state.ResumeTiming();
    auto record = media::encode_frame(frame, 75, 1920);
    if (!record) return state.SkipWithError(record.error().one_line().c_str());
    bytes += record->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_JpegEncode)
    ->ArgName("scene")
    ->DenseRange(0, 3)
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Args: scene, decoder threads. The records of BM_Vp9Encode's stream (speed 8, 2 threads),
// decoded in order into a pooled picture, as the viewer does.
void BM_Vp9Decode(benchmark::State& state) {
  const auto scene = static_cast<Scene>(state.range(0));
  state.SetLabel(std::string(kalondra::bench::scene_name(scene)));
  auto encoder = make_encoder(state, 8, 2, 4'000'000);
  if (!encoder) return;
  std::vector<std::vector<std::uint8_t>> records;
  RawFrame frame;
  for (std::uint32_t n = 0; n <= kWarmFrames + kFrames; ++n) {
    scenes().render(scene, n, frame);
    auto record = encoder->encode(frame, false);
    if (!record) return state.SkipWithError(record.error().one_line().c_str());
    records.push_back(std::move(*record));
  }
  auto decoder = media::Vp9Decoder::create(static_cast<unsigned>(state.range(1)));
  if (!decoder) return state.SkipWithError(decoder.error().one_line().c_str());
  auto pool = std::make_shared<media::PixelPool>();
  std::size_t next = 0;
  for (; next <= kWarmFrames; ++next) {
    if (!(*decoder)->decode(records[next], pool)) return state.SkipWithError("warm-up");
  }
  for (auto _ : state) {
    auto picture = (*decoder)->decode(records[next++], pool);
    if (!picture) return state.SkipWithError(picture.error().one_line().c_str());
    benchmark::DoNotOptimize(picture->rgb.data());
  }
}
BENCHMARK(BM_Vp9Decode)
    ->ArgNames({"scene", "threads"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2}})
    ->Iterations(kFrames)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Args: rate in kbit/s, keyframe cap on or off, frame interval in ms. The stream's first
// keyframe (key_bytes) and one asked for after 30 frames of the still desktop (forced_bytes),
// and the ten frames after that one, which refine it (refine_bytes in all, refine_max the
// largest); the time is the forced keyframe's encoding. key_ms, forced_ms: what each keyframe
// holds a link of that rate for.
void BM_Vp9Keyframe(benchmark::State& state) {
  const auto rate = static_cast<std::uint64_t>(state.range(0)) * 1000;
  const bool cap = state.range(1) != 0;
  const auto interval = static_cast<std::uint32_t>(state.range(2));
  RawFrame frame;
  scenes().render(Scene::Still, 0, frame);
  std::size_t first = 0, forced = 0, refine = 0, refine_max = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto encoder = make_encoder(state, 8, 2, rate, cap, interval);
    if (!encoder) return;
    for (std::uint32_t n = 0; n <= kWarmFrames; ++n) {
      auto record = encoder->encode(frame, false);
      if (!record) return state.SkipWithError(record.error().one_line().c_str());
      if (n == 0) first = record->size();
    }
    state.ResumeTiming();
    auto record = encoder->encode(frame, true);
    state.PauseTiming();
    if (!record) return state.SkipWithError(record.error().one_line().c_str());
    forced = record->size();
    refine = refine_max = 0;
    for (int n = 0; n < 10; ++n) {
      auto next = encoder->encode(frame, false);
      if (!next) return state.SkipWithError(next.error().one_line().c_str());
      refine += next->size();
      refine_max = std::max(refine_max, next->size());
    }
    state.ResumeTiming();
  }
  const auto link_ms = [&](std::size_t bytes) {
    return static_cast<double>(bytes) * 8 / static_cast<double>(rate) * 1000;
  };
  state.counters["key_bytes"] = static_cast<double>(first);
  state.counters["forced_bytes"] = static_cast<double>(forced);
  state.counters["refine_bytes"] = static_cast<double>(refine);
  state.counters["refine_max"] = static_cast<double>(refine_max);
  state.counters["key_ms"] = link_ms(first);
  state.counters["forced_ms"] = link_ms(forced);
}
BENCHMARK(BM_Vp9Keyframe)
    ->ArgNames({"kbps", "cap", "interval_ms"})
    ->ArgsProduct({{1000, 2500, 5000, 10000}, {1, 0}, {100, 33}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Decoding the still desktop's first keyframe.
void BM_Vp9DecodeKeyframe(benchmark::State& state) {
  auto encoder = make_encoder(state, 8, 2, 4'000'000);
  if (!encoder) return;
  RawFrame frame;
  scenes().render(Scene::Still, 0, frame);
  auto record = encoder->encode(frame, false);
  if (!record) return state.SkipWithError(record.error().one_line().c_str());
  auto decoder = media::Vp9Decoder::create(2);
  if (!decoder) return state.SkipWithError(decoder.error().one_line().c_str());
  auto pool = std::make_shared<media::PixelPool>();
  for (auto _ : state) {
    auto picture = (*decoder)->decode(*record, pool);
    if (!picture) return state.SkipWithError(picture.error().one_line().c_str());
    benchmark::DoNotOptimize(picture->rgb.data());
  }
  state.counters["key_bytes"] = static_cast<double>(record->size());
}
BENCHMARK(BM_Vp9DecodeKeyframe)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
