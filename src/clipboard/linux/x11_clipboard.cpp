// The clipboard on X11: a connection and an unmapped window of our own, served by one thread
// that waits on the connection and on an eventfd that the other threads ring. Every request to
// the X server is made from that thread; the others hand it commands under a mutex.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fill.h"
#include "base/utf8.h"
#include "clipboard/clipboard.h"
#include "platform/linux/x11.h"

namespace kalondra::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConversionLimit = std::chrono::seconds(3);  // another program's answer
constexpr auto kTransferLimit = std::chrono::seconds(5);    // a requestor's next step of INCR
constexpr auto kTextWait = std::chrono::seconds(5);         // text() from another thread
constexpr std::size_t kMaxRead = 64u << 20;                 // what we take from another program

struct Atoms {
  Atom clipboard, targets, utf8, text, plain_utf8, incr, multiple, timestamp, ours;
};

Atoms intern_atoms(Display* display) {
  const char* names[] = {
      "CLIPBOARD", "TARGETS",   "UTF8_STRING",       "TEXT", "text/plain;charset=utf-8", "INCR",
      "MULTIPLE",  "TIMESTAMP", "KALONDRA_CLIPBOARD"};
  Atom atoms[std::size(names)] = {};
  XInternAtoms(display, const_cast<char**>(names), std::size(names), False, atoms);
  return {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7], atoms[8]};
}

std::string latin1_from_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decode_utf8(text)) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

std::string utf8_from_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) append_utf8(out, c);
  return out;
}

// A text handed to a requestor in pieces (INCR): each piece once the requestor deleted the last.
struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  Clock::time_point deadline;
};

// Reading another program's text: one at a time, for the waiting text() calls and/or a report.
struct Conversion {
  Atom target;
  bool incremental = false;
  std::string data;
  Clock::time_point deadline;
  bool report = false;
  bool again = false;  // the owner changed meanwhile: read once more after this one
  std::vector<std::promise<Result<std::optional<std::string>>>> waiters;
};

class X11Clipboard final : public SystemClipboard {
 public:
  X11Clipboard(x11::DisplayPtr display, Window window, Atoms atoms, int wake, OnChange on_change,
               Options options, std::optional<int> xfixes_event)
      : display_(std::move(display)),
        window_(window),
        atoms_(atoms),
        wake_(wake),
        on_change_(std::move(on_change)),
        options_(options),
        xfixes_event_(xfixes_event) {
    const long max_request = XExtendedMaxRequestSize(display_.get()) > 0
                                 ? XExtendedMaxRequestSize(display_.get())
                                 : XMaxRequestSize(display_.get());
    // Requests are counted in 4-byte units; a piece stays below the limit, headers included.
    chunk_ =
        std::clamp<std::size_t>(static_cast<std::size_t>(max_request) * 4 - 256, 4096, 256 * 1024);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ring();
    thread_.join();
    close(wake_);
  }

  void set_text(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      pending_set_ = std::move(text);
    }
    ring();
  }

  Result<std::optional<std::string>> text() override {
    std::promise<Result<std::optional<std::string>>> promise;
    auto future = promise.get_future();
    {
      std::lock_guard lock(mutex_);
      if (ended_) return fail("el portapapeles ya no está disponible", ErrorKind::Io);
      read_requests_.push_back(std::move(promise));
    }
    ring();
    if (future.wait_for(kTextWait) != std::future_status::ready) {
      return fail("el portapapeles no respondió a tiempo", ErrorKind::Timeout);
    }
    return future.get();
  }

  std::string watch_mode() const override {
    if (xfixes_event_ && !options_.force_polling) return "XFixes";
    return fill("sondeo cada {} ms", options_.poll_interval.count());
  }

 private:
  Display* display() const { return display_.get(); }
  bool polling() const { return !xfixes_event_ || options_.force_polling; }

  void ring() {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void run() {
    auto next_poll = Clock::now() + options_.poll_interval;
    for (;;) {
      if (!take_commands()) break;
      if (x11::connection_lost(display())) break;
      while (XPending(display()) > 0) {
        XEvent event;
        XNextEvent(display(), &event);
        handle(event);
      }
      if (x11::connection_lost(display())) break;
      const auto now = Clock::now();
      if (polling() && now >= next_poll) {
        next_poll = now + options_.poll_interval;
        if (XGetSelectionOwner(display(), atoms_.clipboard) != window_) start_conversion(true);
      }
      expire(now);
      XFlush(display());

      auto until = polling() ? next_poll : now + std::chrono::hours(1);
      if (conversion_) until = std::min(until, conversion_->deadline);
      for (const auto& t : transfers_) until = std::min(until, t.deadline);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      pollfd fds[2] = {{ConnectionNumber(display()), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (XPending(display()) > 0) continue;
      poll(fds, 2, static_cast<int>(std::clamp<long long>(wait.count(), 0, 3'600'000)));
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!read(wake_, &count, sizeof count);
      }
    }
    finish();
  }

  // False once the owner asked to stop.
  bool take_commands() {
    std::optional<std::string> set;
    std::vector<std::promise<Result<std::optional<std::string>>>> reads;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return false;
      set = std::exchange(pending_set_, std::nullopt);
      reads = std::exchange(read_requests_, {});
    }
    if (set) {
      own_text_ = std::make_shared<const std::string>(std::move(*set));
      last_known_ = *own_text_;
      XSetSelectionOwner(display(), atoms_.clipboard, window_, CurrentTime);
      // A read under way gives the text from before ours: no change to report.
      if (conversion_) conversion_->report = conversion_->again = false;
    }
    for (auto& promise : reads) {
      if (own_text_ && XGetSelectionOwner(display(), atoms_.clipboard) == window_) {
        promise.set_value(std::optional<std::string>(*own_text_));
      } else if (XGetSelectionOwner(display(), atoms_.clipboard) == None) {
        promise.set_value(std::optional<std::string>());
      } else {
        start_conversion(false);
        conversion_->waiters.push_back(std::move(promise));
      }
    }
    return true;
  }

  // The thread's end: every waiter answered, our window and selection released.
  void finish() {
    std::vector<std::promise<Result<std::optional<std::string>>>> reads;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      reads = std::exchange(read_requests_, {});
    }
    for (auto& promise : reads) promise.set_value(fail("el portapapeles se cerró", ErrorKind::Io));
    if (conversion_) {
      for (auto& w : conversion_->waiters)
        w.set_value(fail("el portapapeles se cerró", ErrorKind::Io));
      conversion_.reset();
    }
    if (!x11::connection_lost(display())) {
      XDestroyWindow(display(), window_);
      XSync(display(), False);
    }
  }

  void handle(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        answer(event.xselectionrequest);
        return;
      case SelectionClear:
        if (event.xselectionclear.selection == atoms_.clipboard) own_text_.reset();
        return;
      case SelectionNotify:
        converted(event.xselection);
        return;
      case PropertyNotify:
        property_changed(event.xproperty);
        return;
      default:
        break;
    }
    if (xfixes_event_ && event.type == *xfixes_event_ + XFixesSelectionNotify) {
      const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notice.selection != atoms_.clipboard || notice.owner == window_ || notice.owner == None) {
        return;
      }
      if (options_.force_polling) return;
      if (conversion_) conversion_->again = true;
      start_conversion(true);
    }
  }

  // --- Serving our text ---

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    const Atom property = request.property != None ? request.property : request.target;
    reply.property = None;
    if (request.selection == atoms_.clipboard && own_text_ && request.owner == window_) {
      if (request.target == atoms_.targets) {
        const Atom targets[] = {atoms_.targets, atoms_.utf8, atoms_.plain_utf8,
                                atoms_.text,    XA_STRING,   atoms_.timestamp};
        XChangeProperty(display(), request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), std::size(targets));
        reply.property = property;
      } else if (request.target == atoms_.utf8 || request.target == atoms_.text ||
                 request.target == atoms_.plain_utf8) {
        const Atom type = request.target == atoms_.plain_utf8 ? atoms_.plain_utf8 : atoms_.utf8;
        send_data(request.requestor, property, type, own_text_);
        reply.property = property;
      } else if (request.target == XA_STRING) {
        send_data(request.requestor, property, XA_STRING,
                  std::make_shared<const std::string>(latin1_from_utf8(*own_text_)));
        reply.property = property;
      } else if (request.target == atoms_.timestamp) {
        const long stamp = CurrentTime;
        XChangeProperty(display(), request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&stamp), 1);
        reply.property = property;
      }
    }
    XSendEvent(display(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void send_data(Window requestor, Atom property, Atom type,
                 std::shared_ptr<const std::string> data) {
    if (data->size() <= chunk_) {
      XChangeProperty(display(), requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()),
                      static_cast<int>(data->size()));
      return;
    }
    // Piece by piece: the requestor deletes the INCR property to ask for the first.
    XSelectInput(display(), requestor, PropertyChangeMask);
    const long size = static_cast<long>(data->size());
    XChangeProperty(display(), requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back(
        {requestor, property, type, std::move(data), 0, Clock::now() + kTransferLimit});
  }

  void next_piece(std::deque<Transfer>::iterator transfer) {
    const std::size_t left =
        transfer->data->size() - std::min(transfer->offset, transfer->data->size());
    const std::size_t piece = std::min(left, chunk_);
    XChangeProperty(
        display(), transfer->requestor, transfer->property, transfer->type, 8, PropModeReplace,
        reinterpret_cast<const unsigned char*>(transfer->data->data() + transfer->offset),
        static_cast<int>(piece));
    if (piece == 0) {  // the empty piece ends it
      const Window requestor = transfer->requestor;
      transfers_.erase(transfer);
      const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                    [&](const Transfer& t) { return t.requestor == requestor; });
      if (!more) XSelectInput(display(), requestor, NoEventMask);
      return;
    }
    transfer->offset += piece;
    transfer->deadline = Clock::now() + kTransferLimit;
  }

  // --- Reading another program's text ---

  void start_conversion(bool report) {
    if (!conversion_) {
      conversion_.emplace();
      conversion_->target = atoms_.utf8;
      conversion_->deadline = Clock::now() + kConversionLimit;
      XDeleteProperty(display(), window_, atoms_.ours);
      XConvertSelection(display(), atoms_.clipboard, atoms_.utf8, atoms_.ours, window_,
                        CurrentTime);
    }
    conversion_->report = conversion_->report || report;
  }

  void converted(const XSelectionEvent& event) {
    if (!conversion_ || event.requestor != window_ || event.selection != atoms_.clipboard) return;
    if (event.property == None) {
      if (conversion_->target == atoms_.utf8) {  // an older program: Latin-1 then
        conversion_->target = XA_STRING;
        XConvertSelection(display(), atoms_.clipboard, XA_STRING, atoms_.ours, window_,
                          CurrentTime);
        return;
      }
      end_conversion(std::nullopt);
      return;
    }
    Atom type = None;
    if (!read_property(type)) return;
    if (type == atoms_.incr) {
      conversion_->incremental = true;  // the pieces come as new values of the property
      conversion_->data.clear();
      return;
    }
    end_conversion(decoded());
  }

  void property_changed(const XPropertyEvent& event) {
    if (event.window == window_) {
      if (event.atom != atoms_.ours || event.state != PropertyNewValue || !conversion_ ||
          !conversion_->incremental) {
        return;
      }
      const std::size_t before = conversion_->data.size();
      Atom type = None;
      if (!read_property(type)) return;
      conversion_->deadline = Clock::now() + kConversionLimit;
      if (conversion_->data.size() == before) end_conversion(decoded());  // the empty piece
      return;
    }
    if (event.state != PropertyDelete) return;
    auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == event.window && t.property == event.atom;
    });
    if (transfer != transfers_.end()) next_piece(transfer);
  }

  // Appends our property's value to the conversion's data and deletes it; false (the conversion
  // ended) when it cannot be read or grows too large.
  bool read_property(Atom& type) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    const int status = XGetWindowProperty(display(), window_, atoms_.ours, 0, LONG_MAX / 4, True,
                                          AnyPropertyType, &type, &format, &count, &after, &bytes);
    if (status != Success) {
      end_conversion(std::nullopt);
      return false;
    }
    if (type != atoms_.incr && bytes && format == 8) {
      conversion_->data.append(reinterpret_cast<const char*>(bytes), count);
    }
    if (bytes) XFree(bytes);
    if (conversion_->data.size() > kMaxRead) {
      end_conversion(std::nullopt);
      return false;
    }
    return true;
  }

  std::optional<std::string> decoded() const {
    if (conversion_->target == XA_STRING) return utf8_from_latin1(conversion_->data);
    return conversion_->data;
  }

  void end_conversion(std::optional<std::string> text) {
    Conversion done = std::move(*conversion_);
    conversion_.reset();
    for (auto& w : done.waiters) w.set_value(text);
    if (done.again) start_conversion(true);
    if (!text || !done.report) return;
    // Polling sees the same text again and again; a notice is a change even with the same text.
    if (polling() && last_known_ == *text) return;
    last_known_ = *text;
    if (on_change_) on_change_(std::move(*text));
  }

  void expire(Clock::time_point now) {
    if (conversion_ && now >= conversion_->deadline) end_conversion(std::nullopt);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      it = now >= it->deadline ? transfers_.erase(it) : std::next(it);
    }
  }

  x11::DisplayPtr display_;
  const Window window_;
  const Atoms atoms_;
  const int wake_;
  const OnChange on_change_;
  const Options options_;
  const std::optional<int> xfixes_event_;
  std::size_t chunk_ = 256 * 1024;

  std::mutex mutex_;
  bool stop_ = false;
  bool ended_ = false;
  std::optional<std::string> pending_set_;
  std::vector<std::promise<Result<std::optional<std::string>>>> read_requests_;

  // The thread's own.
  std::shared_ptr<const std::string> own_text_;  // while we own the selection
  std::optional<std::string> last_known_;        // the clipboard's text as last set or read
  std::optional<Conversion> conversion_;
  std::deque<Transfer> transfers_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<SystemClipboard>> SystemClipboard::open(OnChange on_change,
                                                               Options options) {
  auto display = x11::open_display();
  if (!display)
    return std::unexpected(std::move(display.error()).context("abriendo el portapapeles"));
  Display* d = display->get();
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, window, PropertyChangeMask);
  const Atoms atoms = intern_atoms(d);
  std::optional<int> xfixes_event;
  int event_base = 0, error_base = 0;
  if (XFixesQueryExtension(d, &event_base, &error_base)) {
    int major = 1, minor = 0;
    XFixesQueryVersion(d, &major, &minor);
    XFixesSelectSelectionInput(d, window, atoms.clipboard, XFixesSetSelectionOwnerNotifyMask);
    xfixes_event = event_base;
  }
  if (auto checked = x11::sync_and_check(d, "preparando la ventana del portapapeles"); !checked) {
    return std::unexpected(std::move(checked.error()).context("abriendo el portapapeles"));
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    XDestroyWindow(d, window);
    return fail(fill("abriendo el portapapeles: eventfd: {}", std::strerror(errno)), ErrorKind::Io);
  }
  return std::unique_ptr<SystemClipboard>(std::make_unique<X11Clipboard>(
      std::move(*display), window, atoms, wake, std::move(on_change), options, xfixes_event));
}

}  // namespace kalondra::clipboard
