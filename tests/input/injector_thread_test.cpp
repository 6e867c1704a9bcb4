#include <gtest/gtest.h>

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
  const std::vector<InputEvent> events = {Move{1, 2}, Wheel{0, 1}, Button{0, true},
                                          Char{U'\u00F1', true}, Wheel{1, 0}, Key{1, false}};
  for (const auto& e : events) ASSERT_TRUE(queue.push(e));
  queue.close();
  EXPECT_FALSE(queue.push(Move{}));  // nothing enters a closed queue

  std::ostringstream out, err;
  run_injector(injector, queue, out, err);  // drains what was queued, then returns
  EXPECT_EQ(out.str(), "control remoto activo: el otro extremo puede usar teclado y ratón\n");
  EXPECT_EQ(err.str(),
            "no se pudo aplicar la entrada: aplicando: rechazado\n"
            "no se pudo aplicar la entrada: aplicando: rechazado\n");
  EXPECT_EQ(injector.applied, (std::vector<InputEvent>{Move{1, 2}, Button{0, true},
                                                       Char{U'\u00F1', true}, Key{1, false}}));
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
