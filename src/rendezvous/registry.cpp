#include "rendezvous/registry.h"

#include <sodium.h>

#include "base/fill.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#ifdef KALONDRA_WITH_POSTGRES
#include "rendezvous/pg_connection.h"
#endif

namespace kalondra::rendezvous {

bool is_device_id(std::string_view text) {
  if (text.size() != 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_postgres_address(std::string_view db) {
  if (db.starts_with("postgresql://") || db.starts_with("postgres://")) return true;
  // A connection string opens with a keyword (lower-case letters and underscores), optional
  // blanks and "=", as in "host=db.example dbname=kalondra".
  std::size_t i = 0;
  while (i < db.size() && ((db[i] >= 'a' && db[i] <= 'z') || db[i] == '_')) ++i;
  if (i == 0) return false;
  while (i < db.size() && (db[i] == ' ' || db[i] == '\t')) ++i;
  return i < db.size() && db[i] == '=';
}

Result<std::filesystem::path> default_registry_path() {
  auto data = platform::local_data_home();
  if (!data) return fail("no se encuentra la carpeta de datos locales del usuario");
  return *data / "kalondra-server" / "registry.db";
}

std::string random_device_id() {
  // 100000000..999999999: nine digits, never a leading zero that a user might drop.
  return std::to_string(100'000'000u + randombytes_uniform(900'000'000u));
}

std::string newer_schema_message(std::string_view where, int version) {
  return fill(
      "las tablas del registro ({}) son de la versión {}, más nueva que la {} que conoce este "
      "servidor: actualice kalondra-server",
      where, version, kRegistrySchemaVersion);
}

std::string registry_description(const std::filesystem::path& db) {
  const std::string text = platform::path_text(db);
  if (!is_postgres_address(text)) return text;
#ifdef KALONDRA_WITH_POSTGRES
  const std::string shown = pg::without_secrets(text);
  return shown.empty() ? "PostgreSQL (cadena de conexión no válida)" : fill("PostgreSQL {}", shown);
#else
  return "PostgreSQL";
#endif
}

Result<std::unique_ptr<Registry>> Registry::open(const std::filesystem::path& db) {
  const std::string text = platform::path_text(db);
  if (!is_postgres_address(text)) return open_sqlite_registry(db);
#ifdef KALONDRA_WITH_POSTGRES
  return open_postgres_registry(text);
#else
  return fail("este kalondra-server se compiló sin PostgreSQL: --db solo admite un fichero SQLite");
#endif
}

}  // namespace kalondra::rendezvous
