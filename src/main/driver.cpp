#include "main/driver.h"

#include <filesystem>

#include "base/fill.h"
#include "identity/identity.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "signaling/signaling_client.h"

namespace kalondra::main {

Task<Result<>> run_driver(const RunConfig& config, UiLink* ui) {
  (void)ui;

  // 1. Identity.
  std::filesystem::path path;
  if (config.identity) {
    path = *config.identity;
  } else {
    auto found = identity::default_identity_path();
    if (!found) co_return std::unexpected(std::move(found.error()));
    path = std::move(*found);
  }
  auto loaded = identity::load_or_create(path);
  if (!loaded) {
    co_return std::unexpected(
        std::move(loaded.error())
            .context(fill("cargando la identidad de {}", platform::path_text(path))));
  }

  // 2. Registration with the rendezvous server.
  auto client = co_await signaling::connect_and_register(config.server, config.insecure, *loaded);
  if (!client) {
    co_return std::unexpected(
        std::move(client.error()).context("conectando con el servidor de encuentro"));
  }

  // 3. Announce.
  platform::write_stdout(
      fill("registrado como {} (visto desde {})\n", client->id(), client->public_address()));

  // Serving the run (sharing, connecting, look-ups, heartbeat) is not part of this build yet.
  co_return fail("registrado, pero atender conexiones aún no está disponible en esta versión");
}

}  // namespace kalondra::main
