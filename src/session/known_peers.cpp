#include "session/known_peers.h"

#include "base/base64.h"
#include "base/fill.h"
#include "features/features.h"
#include "platform/utf8.h"
#include "secure/crypto.h"

namespace kalondra::session {

namespace {

// The key in one canonical text, or nothing when it is no key.
std::optional<std::string> canonical_key(std::string_view text) {
  auto key = secure::decode_key(text, "la clave");
  if (!key) return std::nullopt;
  return base64::encode(*key);
}

const std::string_view kPasswordBoundMark = features::kCpace;

}  // namespace

KnownPeers known_peers_beside(const std::filesystem::path& identity_path) {
  return KnownPeers{std::make_shared<identity::PinFile>(
                        identity::beside_identity(identity_path, identity::kKnownDevicesFile)),
                    std::make_shared<identity::PinFile>(
                        identity::beside_identity(identity_path, identity::kKnownViewersFile))};
}

Result<> check_known_host(const identity::PinFile& hosts, std::string_view id, std::string_view key,
                          bool password_bound) {
  const auto announced = canonical_key(key);
  if (id.empty() || !announced) return {};
  auto known = hosts.find(id);
  if (!known) {
    return std::unexpected(std::move(known.error()).context("consultando los equipos conocidos"));
  }
  if (!*known) return {};
  const std::string file = platform::path_text(hosts.path());
  if (canonical_key((*known)->value) != announced) {
    return fail(fill("el equipo {} se presenta con otra clave de identidad que en la última "
                     "sesión: el servidor podría estar suplantándolo, así que no se le ha enviado "
                     "nada. Si ese equipo cambió de verdad (se reinstaló o tiene una identidad "
                     "nueva), borra la línea de {} en {} y vuelve a conectar",
                     id, id, file),
                ErrorKind::Denied);
  }
  if ((*known)->has_mark(kPasswordBoundMark) && !password_bound) {
    return fail(fill("el equipo {} comprobó la contraseña sin que viajara en la última sesión y "
                     "ahora no lo ofrece: el servidor podría estar en medio, así que no se envía "
                     "la contraseña. Si ese equipo usa ahora un programa que no lo ofrece, borra "
                     "la línea de {} en {} y vuelve a conectar",
                     id, id, file),
                ErrorKind::Denied);
  }
  return {};
}

Result<> remember_host(identity::PinFile& hosts, std::string_view id, std::string_view key,
                       bool password_bound) {
  const auto canonical = canonical_key(key);
  if (id.empty() || !canonical) return {};
  identity::PinEntry entry{std::string(id), *canonical, {}};
  if (password_bound) entry.marks.emplace_back(kPasswordBoundMark);
  return hosts.remember(entry);
}

Result<std::string> note_viewer(identity::PinFile& viewers, std::string_view id,
                                std::string_view key) {
  const auto canonical = canonical_key(key);
  if (id.empty() || !canonical) return std::string();
  auto known = viewers.find(id);
  if (!known) {
    return std::unexpected(std::move(known.error()).context("consultando los equipos conocidos"));
  }
  std::string warning;
  if (*known && canonical_key((*known)->value) == canonical) return warning;
  if (*known) {
    warning = fill(
        "aviso: el equipo {} llega con otra clave de identidad que en la última "
        "sesión; podría ser otro equipo que se hace pasar por él\n",
        id);
  }
  if (auto saved = viewers.remember({std::string(id), *canonical, {}}); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return warning;
}

}  // namespace kalondra::session
