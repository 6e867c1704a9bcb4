// Screen capture on X11: a thread of its own with its own connection copies the monitor's
// rectangle (MIT-SHM, else XGetImage) whenever XDamage reports a change inside it (without
// XDamage, it polls and compares with the last delivered image), and puts it into the newest-
// image slot, whose listener wakes the producer. The images are copied into buffers the producer
// gave back, so that the steady state allocates nothing.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/fill.h"
#include "capture/newest_image_slot.h"
#include "capture/monitors.h"
#include "platform/linux/x11.h"

namespace kalondra::capture::platform {

namespace {

constexpr int kPollIntervalMs = 100;  // change check without XDamage

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

void destroy_damage(Display* d, XID id) { XDamageDestroy(d, id); }
void destroy_region(Display* d, XID id) { XFixesDestroyRegion(d, id); }
using DamageHandle = x11::Resource<destroy_damage>;
using RegionHandle = x11::Resource<destroy_region>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// An XImage whose pixels live in a shared memory segment attached to the server.
class ShmImage {
 public:
  static Result<std::unique_ptr<ShmImage>> create(Display* d, const ScreenArea& area) {
    auto out = std::unique_ptr<ShmImage>(new ShmImage(d));
    const int screen = DefaultScreen(d);
    out->image_.reset(XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                      nullptr, &out->info_, area.width, area.height));
    if (!out->image_) return fail("XShmCreateImage falló", ErrorKind::Io);
    const std::size_t bytes =
        static_cast<std::size_t>(out->image_->bytes_per_line) * out->image_->height;
    out->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (out->info_.shmid < 0) return fail("shmget falló", ErrorKind::Io);
    void* address = shmat(out->info_.shmid, nullptr, 0);
    shmctl(out->info_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (address == reinterpret_cast<void*>(-1)) return fail("shmat falló", ErrorKind::Io);
    out->info_.shmaddr = out->image_->data = static_cast<char*>(address);
    out->info_.readOnly = False;
    if (!XShmAttach(d, &out->info_)) return fail("XShmAttach falló", ErrorKind::Io);
    auto attached = x11::sync_and_check(d, "XShmAttach");
    if (!attached) return std::unexpected(std::move(attached.error()));
    out->attached_ = true;
    return out;
  }

  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() {
    if (attached_ && !x11::connection_lost(display_)) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (image_) image_->data = nullptr;  // not malloc'd: XDestroyImage must not free it
    if (info_.shmaddr) shmdt(info_.shmaddr);
  }

  XImage* image() const { return image_.get(); }

 private:
  explicit ShmImage(Display* d) : display_(d) { info_.shmaddr = nullptr; }

  Display* display_;
  XShmSegmentInfo info_{};
  ImagePtr image_;
  bool attached_ = false;
};

// Copies a ZPixmap of 32 bits per pixel into gapless blue-green-red-x rows. The fourth byte is
// left as it comes (RawFrame's is undefined): the encoder never reads it.
void convert(const XImage& image, RawFrame& out) {
  const std::uint32_t w = out.width;
  const bool native = image.byte_order == LSBFirst && image.red_mask == 0xFF0000 &&
                      image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
  auto shift_of = [](unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++s;
    }
    return s;
  };
  const int rs = shift_of(image.red_mask), gs = shift_of(image.green_mask),
            bs = shift_of(image.blue_mask);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(image.data) +
                      static_cast<std::size_t>(y) * image.bytes_per_line;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * out.stride;
    if (native) {
      std::memcpy(dst, src, std::size_t{w} * 4);
      continue;
    }
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* s = src + std::size_t{x} * 4;
      const std::uint32_t v = image.byte_order == LSBFirst
                                  ? s[0] | (s[1] << 8) | (s[2] << 16) | (std::uint32_t{s[3]} << 24)
                                  : (std::uint32_t{s[0]} << 24) | (s[1] << 16) | (s[2] << 8) | s[3];
      dst[x * 4 + 0] = static_cast<std::uint8_t>((v & image.blue_mask) >> bs);
      dst[x * 4 + 1] = static_cast<std::uint8_t>((v & image.green_mask) >> gs);
      dst[x * 4 + 2] = static_cast<std::uint8_t>((v & image.red_mask) >> rs);
    }
  }
}

// Each fallback is announced once per process.
void announce(std::atomic<bool>& said, const char* line) {
  if (!said.exchange(true)) std::fprintf(stderr, "%s\n", line);
}
std::atomic<bool> said_no_shm{false};
std::atomic<bool> said_no_damage{false};

class X11Capture final : public FrameSource {
 public:
  static Result<std::unique_ptr<X11Capture>> start(const Monitor& monitor,
                                                   const DisplayInfo& info) {
    auto display = x11::open_display();
    if (!display) return std::unexpected(std::move(display.error()));
    auto c = std::unique_ptr<X11Capture>(new X11Capture(std::move(*display), info));
    if (auto ready = c->prepare(monitor.area); !ready) return std::unexpected(ready.error());
    c->thread_ = std::thread([self = c.get()] { self->run(); });
    return c;
  }

  ~X11Capture() override {
    stop_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  Result<std::optional<RawFrame>> next_frame() override { return slot_.take(); }
  DisplayInfo info() const override { return info_; }
  bool set_frame_listener(std::function<void()> listener) override {
    slot_.set_listener(std::move(listener));
    return true;
  }
  void give_back(std::vector<std::uint8_t> pixels) override { slot_.give_back(std::move(pixels)); }

 private:
  X11Capture(x11::DisplayPtr display, const DisplayInfo& info)
      : display_(std::move(display)), info_(info), wake_(eventfd(0, EFD_CLOEXEC)) {}

  Result<> prepare(ScreenArea area) {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    root_ = DefaultRootWindow(d);
    if (wake_.get() < 0) return fail("eventfd falló", ErrorKind::Io);
    // Keep the rectangle inside the root window: XGetImage refuses anything outside it.
    const auto root_w = static_cast<std::int64_t>(DisplayWidth(d, screen));
    const auto root_h = static_cast<std::int64_t>(DisplayHeight(d, screen));
    const std::int64_t x0 = std::max<std::int64_t>(area.x, 0),
                       y0 = std::max<std::int64_t>(area.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{area.x} + area.width, root_w);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{area.y} + area.height, root_h);
    if (x1 <= x0 || y1 <= y0) return fail("el monitor queda fuera de la pantalla X");
    area_ = {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
             static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};

    XWindowAttributes attributes{};
    XGetWindowAttributes(d, root_, &attributes);
    int formats = 0;
    XPixmapFormatValues* list = XListPixmapFormats(d, &formats);
    int bpp = 0;
    for (int i = 0; i < formats; ++i)
      if (list[i].depth == attributes.depth) bpp = list[i].bits_per_pixel;
    if (list) XFree(list);
    if (bpp != 32) return fail(fill("formato de píxel no admitido: {} bits por píxel", bpp));

    if (XShmQueryExtension(d)) {
      auto shm = ShmImage::create(d, area_);
      if (shm) shm_ = std::move(*shm);
    }
    if (!shm_) announce(said_no_shm, "captura: sin MIT-SHM, se copia la pantalla con XGetImage");

    int damage_event = 0, damage_error = 0, fixes_event = 0, fixes_error = 0;
    if (XDamageQueryExtension(d, &damage_event, &damage_error) &&
        XFixesQueryExtension(d, &fixes_event, &fixes_error)) {
      int major = 0, minor = 0;
      XDamageQueryVersion(d, &major, &minor);
      XFixesQueryVersion(d, &major, &minor);
      damage_notify_ = damage_event + XDamageNotify;
      damage_ = DamageHandle(d, XDamageCreate(d, root_, XDamageReportNonEmpty));
      region_ = RegionHandle(d, XFixesCreateRegion(d, nullptr, 0));
      if (!x11::sync_and_check(d, "XDamageCreate")) {
        damage_.reset();
        region_.reset();
      }
    }
    if (!damage_)
      announce(said_no_damage, "captura: sin XDamage, se compara la pantalla cada 100 ms");
    return {};
  }

  Result<RawFrame> grab() {
    Display* d = display_.get();
    RawFrame frame;
    frame.width = area_.width;
    frame.height = area_.height;
    frame.stride = std::size_t{area_.width} * 4;
    // A spare of the same size is taken as it is: every byte is overwritten below. Only a new
    // (or differently sized) buffer is zero-filled first.
    frame.pixels = slot_.spare();
    frame.pixels.resize(frame.stride * area_.height);
    if (shm_) {
      if (!XShmGetImage(d, root_, shm_->image(), area_.x, area_.y, AllPlanes) ||
          x11::take_error() != 0)
        return fail("XShmGetImage falló", ErrorKind::Io);
      convert(*shm_->image(), frame);
      return frame;
    }
    ImagePtr image(
        XGetImage(d, root_, area_.x, area_.y, area_.width, area_.height, AllPlanes, ZPixmap));
    x11::take_error();
    if (!image) return fail("XGetImage falló", ErrorKind::Io);
    convert(*image, frame);
    return frame;
  }

  // True when the damage reported since the last call touches our rectangle.
  bool damage_inside() {
    Display* d = display_.get();
    XDamageSubtract(d, damage_.get(), None, region_.get());
    int count = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(d, region_.get(), &count, &bounds);
    bool inside = false;
    for (int i = 0; i < count && !inside; ++i) {
      const XRectangle& r = rects[i];
      inside = r.x < area_.x + static_cast<std::int64_t>(area_.width) && r.x + r.width > area_.x &&
               r.y < area_.y + static_cast<std::int64_t>(area_.height) && r.y + r.height > area_.y;
    }
    if (rects) XFree(rects);
    return inside;
  }

  // Delivers one image; false when the thread must end.
  bool deliver() {
    auto frame = grab();
    if (!frame) {
      std::fprintf(stderr, "error de captura: %s\n", frame.error().one_line().c_str());
      return false;
    }
    if (!damage_) {
      if (frame->pixels == last_) {
        slot_.give_back(std::move(frame->pixels));
        return true;
      }
      last_ = frame->pixels;
    }
    slot_.put(std::move(*frame));  // replaces an image the producer has not taken yet
    return true;
  }

  void run() {
    Display* d = display_.get();
    if (damage_) XDamageSubtract(d, damage_.get(), None, None);  // what happened before now
    bool running = deliver();  // the first image, so the viewer has a picture at once
    while (running && !stop_.load()) {
      bool changed = false;
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (damage_ && event.type == damage_notify_) changed = true;
      }
      if (x11::connection_lost(d)) break;
      if (changed && damage_inside()) {
        running = deliver();
        continue;
      }
      // Round trips (fetching the damage, grabbing) may have queued events that poll cannot see.
      if (XPending(d) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, damage_ ? -1 : kPollIntervalMs);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        x11::mark_lost(d);  // nothing more may be sent on it, not even the clean-up
        break;
      }
      if (ready == 0 && !damage_) running = deliver();
    }
    slot_.close_sender();
  }

  x11::DisplayPtr display_;
  DisplayInfo info_;
  FileDescriptor wake_;
  Window root_ = 0;
  ScreenArea area_;
  std::unique_ptr<ShmImage> shm_;
  DamageHandle damage_;
  RegionHandle region_;
  int damage_notify_ = -1;
  std::vector<std::uint8_t> last_;  // last delivered pixels, only without XDamage
  NewestImageSlot slot_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FrameSource>> start_capture(const Monitor& monitor,
                                                   const DisplayInfo& info) {
  auto capture = X11Capture::start(monitor, info);
  if (!capture) return std::unexpected(std::move(capture.error()));
  return std::unique_ptr<FrameSource>(std::move(*capture));
}

}  // namespace kalondra::capture::platform
