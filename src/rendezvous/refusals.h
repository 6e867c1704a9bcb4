#pragma once
// Why the server refuses a request: the `code` and Spanish `message` of its "error" answer,
// one wording for each reason wherever it is decided.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kalondra::rendezvous {

struct Refusal {
  std::string code;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

template <class T>
using Answer = std::expected<T, Refusal>;

namespace refusals {

Refusal not_registered();
Refusal unknown_device();
Refusal same_device();
Refusal offline(std::string_view device);
Refusal internal();
// What needs the database while it cannot be reached: `unreachable` for an I/O failure (try
// again soon), an internal error for anything else.
Refusal database(bool unreachable);

// Per-minute limits.
Refusal too_many_new_devices();
Refusal too_many_lookups();
Refusal too_many_connects();
Refusal target_swamped(std::string_view device);
// Joined relays at once: this device's own, or the other device's.
Refusal too_many_relays(unsigned limit);
Refusal too_many_relays_at(std::string_view device, unsigned limit);

// Tickets.
Refusal ticket_unknown();
Refusal ticket_not_yours();
Refusal ticket_used();
Refusal ticket_joined();  // used, and its relay is open: said to a side that presents it again
Refusal ticket_expired();
Refusal partner_gave_up();  // the waiting side stopped waiting

}  // namespace refusals

// What the ends that wait for a relay partner are told when they are closed.
namespace abandoned {
inline constexpr std::string_view kTicketExpired =
    "el ticket ha caducado sin que llegara el otro dispositivo";
inline constexpr std::string_view kPartnerLeft = "el otro dispositivo se ha desconectado";
inline constexpr std::string_view kGivenWay =
    "el otro dispositivo no llegó y una solicitud más reciente ocupa su lugar";
inline constexpr std::string_view kNotTold = "no se pudo avisar al otro dispositivo";
// The partner `device` did not open its side within `seconds`; `asked` when that partner was
// the one asked to connect (it ignored the request).
std::string partner_never_came(std::string_view device, long long seconds, bool asked);
}  // namespace abandoned

}  // namespace kalondra::rendezvous
