#include "capture/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace kalondra::testing {

std::unique_ptr<Xvfb> Xvfb::start(const std::string& screen,
                                  const std::vector<std::string>& extra) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // dup2 clears close-on-exec
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"Xvfb",      "-displayfd", "3",          "-screen",
                                   "0",         screen,       "+extension", "RANDR",
                                   "-nolisten", "tcp",        "-noreset"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return nullptr;  // not installed
  }
  auto out = std::unique_ptr<Xvfb>(new Xvfb());
  out->pid_ = pid;

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    ADD_FAILURE() << "Xvfb did not report its display number";
    return nullptr;  // the destructor kills it
  }
  out->name_ = ":" + number.substr(0, number.find('\n'));
  out->display_ = XOpenDisplay(out->name_.c_str());
  if (!out->display_) {
    ADD_FAILURE() << "cannot connect to " << out->name_;
    return nullptr;
  }
  return out;
}

Xvfb::~Xvfb() {
  if (display_) XCloseDisplay(display_);
  if (pid_ > 0) {
    // The server can miss a SIGTERM that lands just before it goes to sleep (it then sleeps
    // until its next timer, minutes away), so the signal is repeated until the server is gone.
    int status = 0;
    for (int tick = 0;; ++tick) {
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_ || (ended < 0 && errno != EINTR)) break;
      if (tick % 100 == 0) ::kill(pid_, tick < 1000 ? SIGTERM : SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void Xvfb::set_monitors(const std::vector<MonitorPlace>& monitors) {
  Display* d = display_;
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* resources = XRRGetScreenResources(d, root);
  ASSERT_NE(resources, nullptr);
  ASSERT_GT(resources->noutput, 0);
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  int index = 0;
  for (const auto& place : monitors) {
    // Only the first monitor gets an output slot; the rest are allocated with none.
    XRRMonitorInfo* m = XRRAllocateMonitor(d, index == 0 ? 1 : 0);
    const std::string name = "K" + std::to_string(index);
    m->name = XInternAtom(d, name.c_str(), False);
    m->x = place.x;
    m->y = place.y;
    m->width = place.width;
    m->height = place.height;
    // Physical size in millimetres, at four pixels each: 1280 pixels give 320.
    m->mwidth = place.width / 4;
    m->mheight = place.height / 4;
    m->primary = place.primary;
    if (index == 0) m->outputs[0] = output;
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
    ++index;
  }
  XSync(d, False);
}

void Xvfb::fill(int x, int y, int width, int height, unsigned long rgb) {
  Display* d = display_;
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XFreeGC(d, gc);
  XSync(d, False);
}

void XvfbTest::SetUp() {
  xvfb_ = Xvfb::start();
  if (!xvfb_) {
    // Both causes of a null server end here; only a failed start has recorded a failure, a missing
    // program has not.
    if (HasFailure()) FAIL() << "the private Xvfb did not start";
    GTEST_SKIP() << "Xvfb is not installed";
  }
  ::setenv("DISPLAY", xvfb_->name().c_str(), 1);
}

void XvfbTest::restart(const std::vector<std::string>& extra) {
  // The old server is gone before the new one starts.
  xvfb_.reset();
  xvfb_ = Xvfb::start("1280x720x24", extra);
  ASSERT_TRUE(xvfb_) << "the private Xvfb did not start";
  ::setenv("DISPLAY", xvfb_->name().c_str(), 1);
}

void XvfbTest::TearDown() {
  xvfb_.reset();
  ::unsetenv("DISPLAY");
}

}  // namespace kalondra::testing
