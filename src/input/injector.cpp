#include "input/injector.h"

#include <cstdint>
#include <iostream>
#include <set>
#include <variant>
#include <vector>

#include "input/refusal_notice.h"

namespace kalondra::input {

namespace {

// What this injector holds down on the desktop: pressed through it and not released since.
class HeldDown {
 public:
  void applied(const InputEvent& event) {
    if (const auto* c = std::get_if<Char>(&event)) {
      update(chars_, c->ch, c->pressed);
    } else if (const auto* k = std::get_if<Key>(&event)) {
      update(keys_, k->key, k->pressed);
    } else if (const auto* b = std::get_if<Button>(&event)) {
      update(buttons_, b->button, b->pressed);
    }
  }

  // The releases, characters before the keys that may modify them, buttons last.
  std::vector<InputEvent> releases() const {
    std::vector<InputEvent> out;
    for (char32_t c : chars_) out.push_back(Char{c, false});
    for (std::uint8_t key : keys_) out.push_back(Key{key, false});
    for (std::uint8_t button : buttons_) out.push_back(Button{button, false});
    return out;
  }

 private:
  template <class T>
  static void update(std::set<T>& held, T value, bool pressed) {
    if (pressed) {
      held.insert(value);
    } else {
      held.erase(value);
    }
  }

  std::set<char32_t> chars_;
  std::set<std::uint8_t> keys_;
  std::set<std::uint8_t> buttons_;
};

void report(Injector& injector, const Result<>& done, RefusalNotice& notice, std::ostream& err) {
  const auto line = notice.after(done ? injector.obstacle() : std::optional<Error>(done.error()));
  if (line) err << *line << '\n' << std::flush;
}

}  // namespace

void run_injector(Injector& injector, EventQueue& queue, std::ostream& out, std::ostream& err) {
  out << "control remoto activo: el otro extremo puede usar teclado y ratón\n" << std::flush;
  HeldDown held;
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
