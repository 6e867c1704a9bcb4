#pragma once
// A private X server for tests: Xvfb on a display number it picks itself (-displayfd), with
// DISPLAY pointed at it for the duration of a test. Only its own process is ever killed.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

typedef struct _XDisplay Display;  // Xlib's macros stay out of test files

namespace kalondra::testing {

class Xvfb {
 public:
  // Nothing when Xvfb is not installed; a test failure when it is but does not come up.
  // `extra` goes on the server's command line (e.g. "-extension", "DAMAGE" to turn one off).
  static std::unique_ptr<Xvfb> start(const std::string& screen = "1280x720x24",
                                     const std::vector<std::string>& extra = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& name() const { return name_; }
  // The fixture's own connection; it stays open, which keeps the monitors defined below.
  Display* display() const { return display_; }

  struct MonitorPlace {
    int x, y, width, height;
    bool primary;
  };
  // Replaces the monitor layout: the first one takes over the server's output, the others are
  // added after it, in order.
  void set_monitors(const std::vector<MonitorPlace>& monitors);

  // Paints a rectangle of the root window in 0xRRGGBB and waits until the server did it.
  void fill(int x, int y, int width, int height, unsigned long rgb);

 private:
  Xvfb() = default;
  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

// Starts a fresh server per test and points DISPLAY at it.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Restarts the server with `extra` arguments.
  void restart(const std::vector<std::string>& extra);
  std::unique_ptr<Xvfb> xvfb_;
};

}  // namespace kalondra::testing
