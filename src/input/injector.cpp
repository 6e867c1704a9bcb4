#include "input/injector.h"

#include <iostream>

#include "input/held_input.h"

#include "input/refusal_notice.h"

namespace kalondra::input {

namespace {

void report(Injector& injector, const Result<>& done, RefusalNotice& notice, std::ostream& err) {
  const auto line = notice.after(done ? injector.obstacle() : std::optional<Error>(done.error()));
  if (line) err << *line << '\n' << std::flush;
}

}  // namespace

void run_injector(Injector& injector, EventQueue& queue, std::ostream& out, std::ostream& err) {
  out << "control remoto activo: el otro extremo puede usar teclado y ratón\n" << std::flush;
  HeldInput held;  // what this injector holds down on the desktop
  RefusalNotice notice;
  while (auto event = queue.pop()) {
    auto done = injector.inject_event(*event);
    // A refused press holds nothing down; after a refused release the key may still be down.
    if (done) held.applied(*event);
    report(injector, done, notice, err);
  }
  // The viewer is gone (or the session ended): nothing it pressed may stay down.
  for (const InputEvent& release : held.releases())
    report(injector, injector.inject_event(release), notice, err);
}

InjectorThread::InjectorThread(std::unique_ptr<Injector> injector,
                               std::shared_ptr<EventQueue> queue)
    : queue_(queue), thread_([injector = std::move(injector), queue = std::move(queue)] {
        run_injector(*injector, *queue, std::cout, std::cerr);
        queue->close();  // the reader sees the injector gone
      }) {}

InjectorThread::~InjectorThread() {
  queue_->close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kalondra::input
