// The viewer of the typing benchmark: the program itself, with a look at every decoded picture.
//
//   kalondra-bench-watcher --log FILE --line X,Y,W,H --area X,Y,W,H [kalondra options]
//
// For each picture it writes one line "nanoseconds ink changed" to FILE the moment the picture
// is decoded (nanoseconds on the system-wide monotonic clock):
//   ink      in the rectangle --line (one text line of a terminal, dark on light), the column of
//            its rightmost dark pixel, counted from the rectangle's left edge; -1 when it has
//            none. It grows by one character cell for each character typed on that line.
//   changed  in the rectangle --area (the whole terminal), how many pixels of every second row
//            and column differ from the previous picture by more than coding noise.
// Everything else is the program itself: driver, sessions, wire format.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "main/entry.h"
#include "main/modes.h"
#include "platform/platform.h"
#include "stamp.h"

namespace {

using kalondra::session::Picture;

struct Box {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

bool parse_box(const std::string& text, Box& box) {
  unsigned x = 0, y = 0, w = 0, h = 0;
  if (std::sscanf(text.c_str(), "%u,%u,%u,%u", &x, &y, &w, &h) != 4 || w == 0 || h == 0) {
    return false;
  }
  box = {x, y, w, h};
  return true;
}

// Dark: the three channels add up to less than half of white's.
constexpr int kDarkBelow = 3 * 255 / 2;
// A pixel counts as changed when its channels moved by more than this in all, well above the
// wobble a lossy coder gives a region that stayed the same.
constexpr int kChangedAbove = 96;

class Watch {
 public:
  Watch(Box line, Box area, std::FILE* log) : line_(line), area_(area), log_(log) {}

  void look(const Picture& picture) {
    const auto now = kalondra::bench::monotonic_ns();
    std::fprintf(log_, "%lld %d %ld\n", static_cast<long long>(now), ink(picture),
                 changed(picture));
    std::fflush(log_);
  }

 private:
  int ink(const Picture& p) const {
    if (line_.x + line_.width > p.width || line_.y + line_.height > p.height) return -1;
    for (std::uint32_t dx = line_.width; dx-- > 0;) {
      for (std::uint32_t y = line_.y; y < line_.y + line_.height; ++y) {
        const std::uint8_t* px = &p.rgb[(std::size_t{y} * p.width + line_.x + dx) * 3];
        if (px[0] + px[1] + px[2] < kDarkBelow) return static_cast<int>(dx);
      }
    }
    return -1;
  }

  long changed(const Picture& p) {
    if (area_.x + area_.width > p.width || area_.y + area_.height > p.height) return -1;
    std::vector<std::uint8_t> now;
    now.reserve(std::size_t{area_.width / 2 + 1} * (area_.height / 2 + 1) * 3);
    for (std::uint32_t y = area_.y; y < area_.y + area_.height; y += 2) {
      for (std::uint32_t x = area_.x; x < area_.x + area_.width; x += 2) {
        const std::uint8_t* px = &p.rgb[(std::size_t{y} * p.width + x) * 3];
        now.insert(now.end(), px, px + 3);
      }
    }
    long count = 0;
    if (previous_.size() == now.size()) {
      for (std::size_t i = 0; i < now.size(); i += 3) {
        const int moved = std::abs(now[i] - previous_[i]) +
                          std::abs(now[i + 1] - previous_[i + 1]) +
                          std::abs(now[i + 2] - previous_[i + 2]);
        count += moved > kChangedAbove ? 1 : 0;
      }
    } else {
      count = static_cast<long>(now.size() / 3);  // the first picture: all of it is new
    }
    previous_ = std::move(now);
    return count;
  }

  Box line_, area_;
  std::FILE* log_;
  std::vector<std::uint8_t> previous_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kalondra;
  platform::prepare_process();
  auto args = platform::program_arguments(argc, argv);
  Box line, area;
  // The arguments come without the program's name.
  if (args.size() < 6 || args[0] != "--log" || args[2] != "--line" || !parse_box(args[3], line) ||
      args[4] != "--area" || !parse_box(args[5], area)) {
    std::fprintf(stderr,
                 "uso: kalondra-bench-watcher --log FICHERO --line X,Y,W,H --area X,Y,W,H "
                 "[opciones de kalondra]\n");
    return 2;
  }
  std::FILE* log = std::fopen(args[1].c_str(), "w");
  if (log == nullptr) {
    std::perror(args[1].c_str());
    return 1;
  }
  const std::vector<std::string> rest(args.begin() + 6, args.end());

  // Pictures are delivered one at a time on the session's decode thread.
  auto watch = std::make_shared<Watch>(line, area, log);
  main::DriverHooks hooks;
  hooks.console_viewer_links = [watch](const boost::asio::any_io_executor&) {
    session::ViewerWindow links;
    links.put_frame = [watch](session::Picture picture) { watch->look(picture); };
    links.wake_new_frame = [] { return true; };
    return std::optional(std::move(links));
  };
  const int status = main::entry(
      rest, main::Console::standard(),
      [&hooks](const main::RunConfig& config) { return main::start_network_mode(config, hooks); });
  hooks = {};
  watch.reset();
  std::fclose(log);
  return status;
}
