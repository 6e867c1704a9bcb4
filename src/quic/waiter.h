#pragma once
// The one way an operation of the transport reaches its strand: it hops onto the strand of the
// object it works on, acts there or parks a Waiter, and completes on the caller's own executor,
// never inline. Internal to src/quic.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/byte_stream.h"
#include "base/error.h"

namespace kalondra::quic {

inline Error cancelled() { return Error("operación cancelada", ErrorKind::Cancelled); }

// One parked operation: its handler and the executor it completes on. `id` tells it apart from
// the other waiters when its caller cancels it.
template <class R>
struct Waiter {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void(R)> handler;
  std::uint64_t id = 0;

  void complete(R value) {
    if (!handler) return;
    boost::asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(v));
    });
    handler = {};
  }
};

// Completes the operation parked in `slot` (anything with a `waiter`) as cancelled, if it is the
// one `id` names; a later operation parked there meanwhile stays.
template <class Parked>
void cancel_parked(std::optional<Parked>& slot, std::uint64_t id) {
  if (!slot || slot->waiter.id != id) return;
  auto pending = std::move(*slot);
  slot.reset();
  pending.waiter.complete(std::unexpected(cancelled()));
}

// The same for a queue of waiters: the one `id` names, if still queued, leaves it cancelled.
template <class Queue>
void cancel_queued(Queue& waiters, std::uint64_t id) {
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->id != id) continue;
    auto w = std::move(*it);
    waiters.erase(it);
    return w.complete(std::unexpected(cancelled()));
  }
}

inline std::uint64_t next_waiter_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Runs fn(owner, Waiter<R>) on owner->strand(); fn completes the waiter at once or parks it.
// When the caller's operation is cancelled, on_cancel(owner, id) runs on the strand and
// completes the waiter if it is still parked. Not a coroutine itself: the operation starts when
// the caller awaits it.
template <class R, class Owner, class Fn, class Cancel>
Task<R> on_strand(std::shared_ptr<Owner> owner, Fn fn, Cancel on_cancel) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [owner = std::move(owner), fn = std::move(fn),
       on_cancel = std::move(on_cancel)](auto handler) mutable {
        const std::uint64_t id = next_waiter_id();
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        Waiter<R> waiter{std::move(executor), std::move(handler), id};
        // The slot is taken from the wrapped handler: wrapping it empties a slot assigned before.
        auto slot = boost::asio::get_associated_cancellation_slot(waiter.handler);
        if (slot.is_connected()) {
          std::weak_ptr<Owner> weak = owner;
          slot.assign([weak, id, on_cancel](boost::asio::cancellation_type) {
            if (auto o = weak.lock())
              boost::asio::post(o->strand(), [o, id, on_cancel] { on_cancel(*o, id); });
          });
        }
        auto& strand = owner->strand();
        boost::asio::post(strand, [owner = std::move(owner), fn = std::move(fn),
                                   w = std::move(waiter)]() mutable { fn(*owner, std::move(w)); });
      },
      boost::asio::use_awaitable);
}

// For operations that cannot be cancelled once started.
struct NoCancel {
  template <class Owner>
  void operator()(Owner&, std::uint64_t) const {}
};

}  // namespace kalondra::quic
