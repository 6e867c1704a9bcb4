#include "main/driver.h"

#include <boost/asio/this_coro.hpp>

#include <filesystem>

#include "base/fill.h"
#include "identity/identity.h"
#include "platform/utf8.h"
#include "signaling/resolve.h"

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
        std::move(loaded.error()).context(fill("cargando la identidad de {}", platform::path_text(path))));
  }

  // 2. Registration with the rendezvous server.
  constexpr const char* kReaching = "conectando con el servidor de encuentro";
  auto server = co_await signaling::resolve_server(config.server);
  if (!server) co_return std::unexpected(std::move(server.error()).context(kReaching));

  // The QUIC link and registration are not part of this build yet.
  co_return std::unexpected(
      Error(fill("la conexión con {} aún no está disponible en esta versión", config.server),
            ErrorKind::Other)
          .context(kReaching));
}

}  // namespace kalondra::main
