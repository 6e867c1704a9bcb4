#include "rendezvous/refusals.h"

#include "base/fill.h"

namespace kalondra::rendezvous {
namespace refusals {
namespace {
Refusal refuse(std::string code, std::string message) {
  return Refusal{std::move(code), std::move(message)};
}
}  // namespace

Refusal not_registered() { return refuse("no_registrado", "primero hay que registrarse"); }
Refusal unknown_device() { return refuse("desconocido", "dispositivo desconocido"); }
Refusal same_device() {
  return refuse("mismo_dispositivo", "no se puede conectar un dispositivo consigo mismo");
}
Refusal offline(std::string_view device) {
  return refuse("desconectado", fill("el dispositivo {} no está conectado", device));
}
Refusal internal() { return refuse("interno", "error interno del servidor"); }
Refusal database(bool unreachable) {
  if (!unreachable) return internal();
  return refuse("interno",
                "la base de datos del servidor no responde; inténtalo dentro de unos segundos");
}

Refusal too_many_new_devices() {
  return refuse("limite", "demasiados dispositivos nuevos desde esta dirección; espera un minuto");
}
Refusal too_many_lookups() { return refuse("limite", "demasiadas consultas; espera un minuto"); }
Refusal too_many_connects() {
  return refuse("limite", "demasiadas solicitudes de conexión; espera un minuto");
}
Refusal target_swamped(std::string_view device) {
  return refuse("limite", fill("el dispositivo {} ha recibido demasiadas solicitudes de conexión; "
                               "inténtalo dentro de un minuto",
                               device));
}
Refusal too_many_relays(unsigned limit) {
  return refuse("demasiados_tuneles", fill("este dispositivo ya tiene {} túneles abiertos", limit));
}
Refusal too_many_relays_at(std::string_view device, unsigned limit) {
  return refuse("demasiados_tuneles",
                fill("el dispositivo {} ya tiene {} túneles abiertos", device, limit));
}

Refusal ticket_unknown() {
  return refuse("ticket_no_valido", "ticket desconocido, caducado o ya usado");
}
Refusal ticket_not_yours() {
  return refuse("ticket_no_valido", "el ticket no es de esta conexión");
}
Refusal ticket_used() { return refuse("ticket_usado", "el ticket ya se ha usado"); }
Refusal ticket_joined() {
  return refuse("ticket_usado",
                "el ticket ya se ha usado: su túnel ya está abierto; para otra sesión, pide una "
                "conexión nueva");
}
Refusal ticket_expired() { return refuse("ticket_caducado", "el ticket ha caducado"); }
Refusal partner_gave_up() {
  return refuse("ticket_caducado",
                "el otro dispositivo dejó de esperar el túnel; pide una conexión nueva");
}

}  // namespace refusals

namespace abandoned {
std::string partner_never_came(std::string_view device, long long seconds, bool asked) {
  if (asked) {
    return fill(
        "el dispositivo {} no ha abierto su lado del túnel en {} s: no atiende la "
        "solicitud; inténtalo de nuevo más tarde",
        device, seconds);
  }
  return fill("el dispositivo {} no ha abierto su lado del túnel en {} s", device, seconds);
}
}  // namespace abandoned

}  // namespace kalondra::rendezvous
