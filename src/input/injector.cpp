#include "input/injector.h"

#include <iostream>

#include "input/held_input.h"

namespace kalondra::input {

namespace {

void report(const Result<>& done, std::ostream& err) {
  if (!done) err << "no se pudo aplicar la entrada: " << done.error().one_line() << '\n' << std::flush;
}

}  // namespace

void run_injector(Injector& injector, EventQueue& queue, std::ostream& out, std::ostream& err) {
  out << "control remoto activo: el otro extremo puede usar teclado y ratón\n" << std::flush;
  HeldInput held;  // what this injector holds down on the desktop
  while (auto event = queue.pop()) {
    auto done = injector.inject_event(*event);
    // A refused press holds nothing down; after a refused release the key may still be down.
    if (done) held.applied(*event);
    report(done, err);
  }
  // The viewer is gone (or the session ended): nothing it pressed may stay down.
  for (const InputEvent& release : held.releases()) report(injector.inject_event(release), err);
}

InjectorThread::InjectorThread(std::unique_ptr<Injector> injector,
                               std::shared_ptr<EventQueue> queue)
    : queue_(queue),
      thread_([injector = std::move(injector), queue = std::move(queue)] {
        run_injector(*injector, *queue, std::cout, std::cerr);
        queue->close();  // the reader sees the injector gone
      }) {}

InjectorThread::~InjectorThread() {
  queue_->close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kalondra::input
