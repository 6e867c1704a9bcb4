// The registry in an SQLite file. One connection, serialised by a mutex; several servers may
// open the same file, SQLite's locks (with a busy timeout) keep them apart.

#include <sodium.h>
#include <sqlite3.h>

#include <cstring>
#include <iterator>
#include <mutex>
#include <system_error>

#include "base/fill.h"
#include "platform/utf8.h"
#include "rendezvous/registry.h"

namespace kalondra::rendezvous {
namespace {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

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

// The schema version lives in the file's header (PRAGMA user_version). Step n takes a file from
// version n - 1 to n; a file older than version 1 has the first table without last_seen.
constexpr const char* kMigrations[] = {
    // 1: when each device was last registered, so that long-unseen ones can be forgotten.
    "ALTER TABLE devices ADD COLUMN last_seen INTEGER NOT NULL DEFAULT 0;"
    "UPDATE devices SET last_seen = created;",
    // 2: pruning finds the long-unseen devices without reading the whole table.
    "CREATE INDEX devices_last_seen ON devices (last_seen);",
};
static_assert(std::size(kMigrations) == kRegistrySchemaVersion);

class SqliteRegistry final : public Registry {
 public:
  explicit SqliteRegistry(Db db) : db_(std::move(db)) {}

  Result<std::string> id_for_key(const PublicKey& key) override;
  Result<std::optional<std::string>> known_id(const PublicKey& key) override;
  Result<std::optional<Device>> find(std::string_view id) override;
  Result<> touch(const std::vector<std::string>& ids) override;
  Result<std::uint64_t> forget_unseen_since(std::int64_t unix_seconds) override;
  Result<> ping() override;

 private:
  Result<std::optional<std::string>> select_id(const PublicKey& key);  // with mutex_ held
  Result<> touch_locked(std::string_view id);                          // with mutex_ held

  std::mutex mutex_;
  Db db_;
};

Result<std::optional<std::string>> SqliteRegistry::known_id(const PublicKey& key) {
  std::lock_guard lock(mutex_);
  return select_id(key);
}

Result<std::optional<std::string>> SqliteRegistry::select_id(const PublicKey& key) {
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

Result<std::string> SqliteRegistry::id_for_key(const PublicKey& key) {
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
  // A collision with an existing ID is rare (a few in a billion per device); draw again. The key
  // itself may have been stored meanwhile by another server on the same file: then that ID holds.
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
    auto stored = select_id(key);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) return **stored;
  }
  return fail("no se encontró un ID libre en el registro");
}

Result<> SqliteRegistry::touch_locked(std::string_view id) {
  sqlite3* db = db_.get();
  auto update = prepare(db, "UPDATE devices SET last_seen = strftime('%s','now') WHERE id = ?1");
  if (!update) return std::unexpected(update.error());
  sqlite3_bind_text(update->get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(update->get()) != SQLITE_DONE) {
    return std::unexpected(db_error(db, "anotando la última vez que se vio un dispositivo"));
  }
  return {};
}

Result<> SqliteRegistry::touch(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) {
    if (auto touched = touch_locked(id); !touched) return touched;
  }
  return {};
}

Result<std::uint64_t> SqliteRegistry::forget_unseen_since(std::int64_t unix_seconds) {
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

// Reads the table's first page: fails when the file can no longer be read.
Result<> SqliteRegistry::ping() {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  auto select = prepare(db, "SELECT 1 FROM devices LIMIT 1");
  if (!select) return std::unexpected(select.error());
  const int rc = sqlite3_step(select->get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return std::unexpected(db_error(db, "leyendo el registro"));
  }
  return {};
}

Result<std::optional<Device>> SqliteRegistry::find(std::string_view id) {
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

}  // namespace

Result<std::unique_ptr<Registry>> open_sqlite_registry(const std::filesystem::path& file) {
  if (sodium_init() < 0) return fail("no se pudo iniciar libsodium");
  const std::string name = platform::path_text(file);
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
  int rc =
      sqlite3_open_v2(name.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail(fill("abriendo el registro {}: {}", name, why), ErrorKind::Io);
  }
  sqlite3_busy_timeout(db.get(), 2000);
  auto exec = [&](const char* sql) -> Result<> {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string why = message ? message : "error desconocido";
    sqlite3_free(message);
    return fail(fill("preparando las tablas del registro {}: {}", name, why), ErrorKind::Io);
  };
  // The version is read and the tables brought up to date under one write lock, so that two
  // servers starting on one file migrate it once; a failed step leaves the file as it was.
  std::optional<SchemaUpgrade> upgrade;
  if (auto began = exec("BEGIN IMMEDIATE"); !began) return std::unexpected(began.error());
  auto migrate = [&]() -> Result<> {
    auto existing = prepare(db.get(), "SELECT 1 FROM sqlite_master WHERE name = 'devices'");
    if (!existing) return std::unexpected(existing.error());
    const bool created = sqlite3_step(existing->get()) != SQLITE_ROW;
    existing->reset();
    if (auto made = exec("CREATE TABLE IF NOT EXISTS devices ("
                         " id TEXT PRIMARY KEY NOT NULL,"
                         " pubkey BLOB NOT NULL UNIQUE,"
                         " created INTEGER NOT NULL DEFAULT (strftime('%s','now')))");
        !made) {
      return made;
    }
    auto version_query = prepare(db.get(), "PRAGMA user_version");
    if (!version_query) return std::unexpected(version_query.error());
    if (sqlite3_step(version_query->get()) != SQLITE_ROW) {
      return std::unexpected(db_error(db.get(), fill("leyendo la versión del registro {}", name)));
    }
    const int version = sqlite3_column_int(version_query->get(), 0);
    version_query->reset();
    if (version > kRegistrySchemaVersion) {
      return fail(newer_schema_message(name, version), ErrorKind::InvalidData);
    }
    if (version < kRegistrySchemaVersion) {
      upgrade = SchemaUpgrade{created, version, kRegistrySchemaVersion};
    }
    for (int next = version + 1; next <= kRegistrySchemaVersion; ++next) {
      if (auto step = exec(kMigrations[next - 1]); !step) return step;
      // PRAGMA takes no parameters; the number is ours.
      if (auto set = exec(fill("PRAGMA user_version = {}", next).c_str()); !set) return set;
    }
    return {};
  };
  if (auto migrated = migrate(); !migrated) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(migrated.error());
  }
  if (auto committed = exec("COMMIT"); !committed) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(committed.error());
  }
  std::unique_ptr<Registry> registry(new SqliteRegistry(std::move(db)));
  registry->set_upgraded(upgrade);
  return registry;
}

}  // namespace kalondra::rendezvous
