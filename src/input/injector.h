#pragma once
// Applying the viewer's input to this machine's desktop. The platform backend (linux/ XTest,
// windows/ SendInput) sits behind Injector; the injector thread feeds it from an EventQueue.

#include <iosfwd>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.h"
#include "capture/frame_source.h"
#include "input/event_queue.h"
#include "input/input_event.h"

namespace kalondra::input {

class Injector {
 public:
  virtual ~Injector() = default;
  // Sends one event to the system. Parts already sent stay sent when a later part fails.
  virtual Result<> inject_event(const InputEvent& event) = 0;
  // Asked after each event the system took: why it still does not reach the user's window
  // (one of a program with more rights than this one), or nothing.
  virtual std::optional<Error> obstacle() { return std::nullopt; }
};

// The system's injector; pointer positions land on the monitor shown as `shared`.
Result<std::unique_ptr<Injector>> make_injector(const capture::DisplayInfo& shared);

// The injector thread's work: announces remote control on `out`, then applies every event until
// the queue is closed and drained; a refused event is reported on `err` and skipped, a run of
// the same refusal once (RefusalNotice).
void run_injector(Injector& injector, EventQueue& queue, std::ostream& out, std::ostream& err);

// Runs run_injector on a thread of its own, on the standard streams. Closing the queue ends
// the thread; destroying the handle closes the queue and joins.
class InjectorThread {
 public:
  InjectorThread(std::unique_ptr<Injector> injector, std::shared_ptr<EventQueue> queue);
  ~InjectorThread();
  InjectorThread(const InjectorThread&) = delete;
  InjectorThread& operator=(const InjectorThread&) = delete;

 private:
  std::shared_ptr<EventQueue> queue_;
  std::thread thread_;
};

}  // namespace kalondra::input
