#include "rendezvous/registry.h"

#include <sodium.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/fill.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace kalondra::rendezvous {
namespace {

struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

Error db_error(sqlite3* db, std::string_view what) {
  return Error(fill("{}: {}", what, sqlite3_errmsg(db)), ErrorKind::Io);
}

Result<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(db_error(db, "preparando consulta del registro"));
  }
  return Stmt(raw);
}

std::string random_device_id() {
  // 100000000..999999999: nine digits, never a leading zero that a user might drop.
  return std::to_string(100'000'000u + randombytes_uniform(900'000'000u));
}

}  // namespace

void Registry::DbClose::operator()(sqlite3* db) const { sqlite3_close(db); }

bool is_device_id(std::string_view text) {
  if (text.size() != 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::filesystem::path> default_registry_path() {
  auto data = platform::local_data_home();
  if (!data) return fail("no se encuentra la carpeta de datos locales del usuario");
  return *data / "kalondra-server" / "registry.db";
}

Registry::Registry(std::unique_ptr<sqlite3, DbClose> db) : db_(std::move(db)) {}
Registry::~Registry() = default;

Result<std::unique_ptr<Registry>> Registry::open(const std::filesystem::path& file) {
  if (sodium_init() < 0) return fail("no se pudo iniciar libsodium");
  if (file != ":memory:" && file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
      return fail(
          fill("creando la carpeta {}: {}", platform::path_text(file.parent_path()), ec.message()),
          ErrorKind::Io);
    }
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(platform::path_text(file).c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  std::unique_ptr<sqlite3, DbClose> db(raw);
  if (rc != SQLITE_OK) {
    std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail(fill("abriendo el registro {}: {}", platform::path_text(file), why), ErrorKind::Io);
  }
  sqlite3_busy_timeout(db.get(), 2000);
  const char* schema =
      "CREATE TABLE IF NOT EXISTS devices ("
      " id TEXT PRIMARY KEY NOT NULL,"
      " pubkey BLOB NOT NULL UNIQUE,"
      " created INTEGER NOT NULL DEFAULT (strftime('%s','now')))";
  auto exec = [&](const char* sql) -> Result<> {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string why = message ? message : "error desconocido";
    sqlite3_free(message);
    return fail(fill("preparando las tablas del registro {}: {}", platform::path_text(file), why),
                ErrorKind::Io);
  };
  if (auto made = exec(schema); !made) return std::unexpected(made.error());
  int version = 0;
  sqlite3_exec(
      db.get(), "PRAGMA user_version",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = values[0] ? std::atoi(values[0]) : 0;
        return 0;
      },
      &version, nullptr);
  // Version 1: when each device was last registered, so that long-unseen ones can be forgotten.
  if (version < 1) {
    if (auto migrated = exec("BEGIN;"
                             "ALTER TABLE devices ADD COLUMN last_seen INTEGER NOT NULL DEFAULT 0;"
                             "UPDATE devices SET last_seen = created;"
                             "PRAGMA user_version = 1;"
                             "COMMIT;");
        !migrated) {
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      return std::unexpected(migrated.error());
    }
  }
  return std::unique_ptr<Registry>(new Registry(std::move(db)));
}

Result<std::optional<std::string>> Registry::known_id(const PublicKey& key) {
  std::lock_guard lock(mutex_);
  return select_id(key);
}

Result<std::optional<std::string>> Registry::select_id(const PublicKey& key) {
  sqlite3* db = db_.get();
  auto select = prepare(db, "SELECT id FROM devices WHERE pubkey = ?1");
  if (!select) return std::unexpected(select.error());
  sqlite3_bind_blob(select->get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(select->get());
  if (rc == SQLITE_ROW) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(select->get(), 0)));
  }
  if (rc != SQLITE_DONE) return std::unexpected(db_error(db, "buscando clave en el registro"));
  return std::optional<std::string>();
}

Result<std::string> Registry::id_for_key(const PublicKey& key) {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  auto known = select_id(key);
  if (!known) return std::unexpected(known.error());
  if (*known) {
    if (auto touched = touch_locked(**known); !touched) return std::unexpected(touched.error());
    return **known;
  }

  auto insert = prepare(
      db, "INSERT INTO devices (id, pubkey, last_seen) VALUES (?1, ?2, strftime('%s','now'))");
  if (!insert) return std::unexpected(insert.error());
  // A collision with an existing ID is rare (a few in a billion per device); draw again.
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::string id = random_device_id();
    sqlite3_reset(insert->get());
    sqlite3_bind_text(insert->get(), 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert->get(), 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(insert->get());
    if (rc == SQLITE_DONE) return id;
    if (rc != SQLITE_CONSTRAINT) {
      return std::unexpected(db_error(db, "guardando dispositivo en el registro"));
    }
  }
  return fail("no se encontró un ID libre en el registro");
}

Result<> Registry::touch_locked(std::string_view id) {
  sqlite3* db = db_.get();
  auto update =
      prepare(db, "UPDATE devices SET last_seen = strftime('%s','now') WHERE id = ?1");
  if (!update) return std::unexpected(update.error());
  sqlite3_bind_text(update->get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(update->get()) != SQLITE_DONE) {
    return std::unexpected(db_error(db, "anotando la última vez que se vio un dispositivo"));
  }
  return {};
}

Result<> Registry::touch(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) {
    if (auto touched = touch_locked(id); !touched) return touched;
  }
  return {};
}

Result<std::uint64_t> Registry::forget_unseen_since(std::int64_t unix_seconds) {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  auto del = prepare(db, "DELETE FROM devices WHERE last_seen < ?1");
  if (!del) return std::unexpected(del.error());
  sqlite3_bind_int64(del->get(), 1, unix_seconds);
  if (sqlite3_step(del->get()) != SQLITE_DONE) {
    return std::unexpected(db_error(db, "olvidando dispositivos antiguos del registro"));
  }
  return static_cast<std::uint64_t>(sqlite3_changes(db));
}

Result<std::optional<Device>> Registry::find(std::string_view id) {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  auto select = prepare(db, "SELECT pubkey FROM devices WHERE id = ?1");
  if (!select) return std::unexpected(select.error());
  sqlite3_bind_text(select->get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(select->get());
  if (rc == SQLITE_DONE) return std::optional<Device>();
  if (rc != SQLITE_ROW) return std::unexpected(db_error(db, "buscando ID en el registro"));
  const void* blob = sqlite3_column_blob(select->get(), 0);
  int size = sqlite3_column_bytes(select->get(), 0);
  Device device{std::string(id), {}};
  if (!blob || size != static_cast<int>(device.pubkey.size())) {
    return fail(fill("clave dañada en el registro para {}", id), ErrorKind::InvalidData);
  }
  std::memcpy(device.pubkey.data(), blob, device.pubkey.size());
  return std::optional<Device>(std::move(device));
}

}  // namespace kalondra::rendezvous
