#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "input/event_queue.h"
#include "input/injector.h"

namespace kalondra::input {
namespace {

// Records what it applies; refuses the events it is told to.
class FakeInjector final : public Injector {
 public:
  Result<> inject_event(const InputEvent& event) override {
    if (std::holds_alternative<Wheel>(event)) {
      Error refused("rechazado");
      return std::unexpected(std::move(refused).context("aplicando"));
    }
    applied.push_back(event);
    return {};
  }
  std::vector<InputEvent> applied;
};

TEST(InjectorThreadTest, AppliesInOrderReportsRefusalsAndEndsWhenClosed) {
  FakeInjector injector;
  EventQueue queue;
  const std::vector<InputEvent> events = {
      Move{1, 2}, Wheel{0, 1}, Button{0, true}, Char{U'\u00F1', true}, Wheel{1, 0}, Key{1, false}};
  for (const auto& e : events) ASSERT_TRUE(queue.push(e));
  queue.close();
  EXPECT_FALSE(queue.push(Move{}));  // nothing enters a closed queue

  std::ostringstream out, err;
  run_injector(injector, queue, out, err);  // drains what was queued, then returns
  EXPECT_EQ(out.str(), "control remoto activo: el otro extremo puede usar teclado y ratón\n");
  EXPECT_EQ(err.str(),
            "no se pudo aplicar la entrada: aplicando: rechazado\n"
            "no se pudo aplicar la entrada: aplicando: rechazado\n");
  // The button and the character still down when the queue closed are released at the end.
  EXPECT_EQ(injector.applied,
            (std::vector<InputEvent>{Move{1, 2}, Button{0, true}, Char{U'\u00F1', true},
                                     Key{1, false}, Char{U'\u00F1', false}, Button{0, false}}));
}

// Refuses every press of the keys and buttons in `refuse`; records what it applies.
class PickyInjector final : public Injector {
 public:
  Result<> inject_event(const InputEvent& event) override {
    for (const auto& refused : refuse)
      if (event == refused) return fail("rechazado");
    applied.push_back(event);
    return {};
  }
  std::vector<InputEvent> refuse;
  std::vector<InputEvent> applied;
};

TEST(InjectorThreadTest, WhatIsStillDownWhenTheQueueClosesIsReleased) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    std::vector<InputEvent> refuse;
    std::vector<InputEvent> releases;  // applied after the events, in this order
  };
  const Case cases[] = {
      {"nothing held",
       {Key{kControl, true}, Key{kControl, false}, Button{1, true}, Button{1, false}, Move{3, 4}},
       {},
       {}},
      {"control and c held",
       {Key{kControl, true}, Char{U'c', true}},
       {},
       {Char{U'c', false}, Key{kControl, false}}},
      {"repeated presses release once",
       {Char{U'x', true}, Char{U'x', true}, Button{2, true}},
       {},
       {Char{U'x', false}, Button{2, false}}},
      {"a refused press holds nothing",
       {Key{kShift, true}, Button{0, true}},
       {Button{0, true}},
       {Key{kShift, false}}},
      {"a refused release is tried again",
       {Button{0, true}, Button{0, false}},
       {Button{0, false}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PickyInjector injector;
    injector.refuse = c.refuse;
    EventQueue queue;
    for (const auto& e : c.events) ASSERT_TRUE(queue.push(e));
    queue.close();
    std::ostringstream out, err;
    run_injector(injector, queue, out, err);
    std::vector<InputEvent> expected;
    for (const auto& e : c.events)
      if (std::find(c.refuse.begin(), c.refuse.end(), e) == c.refuse.end()) expected.push_back(e);
    expected.insert(expected.end(), c.releases.begin(), c.releases.end());
    EXPECT_EQ(injector.applied, expected);
  }
}

// Takes every event; while `blocked` is set, reports that the system drops what it took.
class BlockedInjector final : public Injector {
 public:
  Result<> inject_event(const InputEvent& event) override {
    if (const auto* k = std::get_if<Key>(&event); k && k->key == kF1) blocked = true;
    if (const auto* k = std::get_if<Key>(&event); k && k->key == kF1 + 1) blocked = false;
    applied.push_back(event);
    return {};
  }
  std::optional<Error> obstacle() override {
    if (!blocked) return std::nullopt;
    return Error("la ventana activa tiene más permisos", ErrorKind::Denied);
  }
  bool blocked = false;
  std::vector<InputEvent> applied;
};

// A window with more rights in front: a stream of pointer moves writes one line, and the next
// one comes only after input got through again. What the system took counts as held down.
TEST(InjectorThreadTest, AnObstacleIsSaidOncePerRunOfEvents) {
  BlockedInjector injector;
  EventQueue queue;
  const std::vector<InputEvent> events = {
      Key{kF1, true},     Move{1, 1}, Move{2, 2},      Button{0, true}, Move{3, 3},
      Key{kF1 + 1, true}, Move{4, 4}, Key{kF1, false}, Move{5, 5},
  };
  for (const auto& e : events) ASSERT_TRUE(queue.push(e));
  queue.close();
  std::ostringstream out, err;
  run_injector(injector, queue, out, err);
  EXPECT_EQ(err.str(),
            "no se pudo aplicar la entrada: la ventana activa tiene más permisos\n"
            "no se pudo aplicar la entrada: la ventana activa tiene más permisos\n");
  ASSERT_GE(injector.applied.size(), events.size());
  EXPECT_EQ(injector.applied.back(), InputEvent(Button{0, false}));  // released at the end
}

TEST(InjectorThreadTest, PopWaitsForAPushFromAnotherThread) {
  EventQueue queue;
  std::optional<InputEvent> got;
  std::thread reader([&] { got = queue.pop(); });
  ASSERT_TRUE(queue.push(Key{3, true}));
  reader.join();
  EXPECT_EQ(got, InputEvent(Key{3, true}));

  std::optional<InputEvent> after_close = Move{};
  std::thread waiter([&] { after_close = queue.pop(); });
  queue.close();  // wakes the blocked reader
  waiter.join();
  EXPECT_EQ(after_close, std::nullopt);
}

TEST(InjectorThreadTest, DroppingTheThreadClosesTheQueue) {
  auto queue = std::make_shared<EventQueue>();
  {
    InjectorThread thread(std::make_unique<FakeInjector>(), queue);
    EXPECT_TRUE(queue->push(Move{5, 5}));
  }
  EXPECT_TRUE(queue->closed());
  EXPECT_FALSE(queue->push(Move{}));
}

}  // namespace
}  // namespace kalondra::input
