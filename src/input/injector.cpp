#include "input/injector.h"

#include <iostream>

namespace kalondra::input {

void run_injector(Injector& injector, EventQueue& queue, std::ostream& out, std::ostream& err) {
  out << "control remoto activo: el otro extremo puede usar teclado y ratón\n" << std::flush;
  while (auto event = queue.pop()) {
    if (auto done = injector.inject_event(*event); !done)
      err << "no se pudo aplicar la entrada: " << done.error().one_line() << '\n' << std::flush;
  }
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
