// The registry in a PostgreSQL database, which several servers may share. One connection per
// registry (pg::Connection: it comes back by itself after the database dropped it), serialised
// by a mutex; every query is a statement prepared on that connection, with the values passed
// apart from the text.

#include <libpq-fe.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "base/fill.h"
#include "platform/utf8.h"
#include "rendezvous/pg_connection.h"
#include "rendezvous/registry.h"

namespace kalondra::rendezvous {
namespace {

using pg::Param;
using pg::Statement;

// Taken by every server that creates or migrates the tables, for the length of that transaction.
constexpr std::int64_t kMigrationLock = 0x6b616c6f6e647261;  // "kalondra"

constexpr const char* kNow = "extract(epoch from now())::bigint";

// Step n takes the tables from version n - 1 to n, inside the transaction that records n.
constexpr const char* kMigrations[] = {
    // 1: the devices, each with when it was first and last registered.
    "CREATE TABLE devices ("
    " id text PRIMARY KEY CHECK (id ~ '^[0-9]{9}$'),"
    " pubkey bytea NOT NULL UNIQUE CHECK (octet_length(pubkey) = 32),"
    " created bigint NOT NULL DEFAULT extract(epoch from now())::bigint,"
    " last_seen bigint NOT NULL DEFAULT extract(epoch from now())::bigint)",
    // 2: pruning finds the long-unseen devices without reading the whole table.
    "CREATE INDEX devices_last_seen ON devices (last_seen)",
};
static_assert(std::size(kMigrations) == kRegistrySchemaVersion);

// Every query the registry makes, prepared on each new connection.
const Statement kSeen{
    "seen", fill("UPDATE devices SET last_seen = {} WHERE pubkey = $1 RETURNING id", kNow), 1};
const Statement kKnown{"known", "SELECT id FROM devices WHERE pubkey = $1", 1};
const Statement kInsert{
    "insert",
    fill("INSERT INTO devices (id, pubkey, created, last_seen) VALUES ($1, $2, {}, {})"
         " ON CONFLICT DO NOTHING RETURNING id",
         kNow, kNow),
    2};
const Statement kFind{"find", "SELECT pubkey FROM devices WHERE id = $1", 1};
// $1: device IDs separated by commas.
const Statement kTouch{
    "touch",
    fill("UPDATE devices SET last_seen = {} WHERE id = ANY (string_to_array($1, ','))", kNow), 1};
const Statement kForget{"forget", "DELETE FROM devices WHERE last_seen < $1::bigint", 1};
const Statement kPing{"ping", "SELECT 1", 0};
const Statement* const kStatements[] = {&kSeen,  &kKnown,  &kInsert, &kFind,
                                        &kTouch, &kForget, &kPing};

class PostgresRegistry final : public Registry {
 public:
  explicit PostgresRegistry(std::string conninfo) : conn_(std::move(conninfo), kStatements) {}
  Result<> adopt(std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn) {
    return conn_.adopt(std::move(conn));
  }

  Result<std::string> id_for_key(const PublicKey& key) override;
  Result<std::optional<std::string>> known_id(const PublicKey& key) override;
  Result<std::optional<Device>> find(std::string_view id) override;
  Result<> touch(const std::vector<std::string>& ids) override;
  Result<std::uint64_t> forget_unseen_since(std::int64_t unix_seconds) override;
  Result<> ping() override;

 private:
  Result<std::optional<std::string>> first_id(const Statement& s, const PublicKey& key,
                                              std::string_view what);

  std::mutex mutex_;
  pg::Connection conn_;
};

Result<std::optional<std::string>> PostgresRegistry::first_id(const Statement& s,
                                                              const PublicKey& key,
                                                              std::string_view what) {
  auto result = conn_.run(s, {Param::bytes(key)}, what);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->count() == 0) return std::optional<std::string>();
  return std::optional<std::string>(result->value(0, 0));
}

Result<std::optional<std::string>> PostgresRegistry::known_id(const PublicKey& key) {
  std::lock_guard lock(mutex_);
  return first_id(kKnown, key, "buscando clave en el registro");
}

Result<std::string> PostgresRegistry::id_for_key(const PublicKey& key) {
  std::lock_guard lock(mutex_);
  auto seen = first_id(kSeen, key, "buscando clave en el registro");
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (*seen) return **seen;
  // A collision with an existing ID is rare (a few in a billion per device); draw again. Another
  // server sharing the database may store the same key meanwhile: then its ID holds.
  for (int attempt = 0; attempt < 32; ++attempt) {
    const std::string id = random_device_id();
    auto inserted = conn_.run(kInsert, {Param::text(id), Param::bytes(key)},
                              "guardando dispositivo en el registro");
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (inserted->count() == 1) return id;
    auto stored = first_id(kKnown, key, "buscando clave en el registro");
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return **stored;
  }
  return fail("no se encontró un ID libre en el registro");
}

Result<std::optional<Device>> PostgresRegistry::find(std::string_view id) {
  // Text with a NUL or outside UTF-8 cannot be a parameter, nor an ID.
  if (id.find('\0') != std::string_view::npos || !platform::is_valid_utf8(id)) {
    return std::optional<Device>();
  }
  std::lock_guard lock(mutex_);
  const std::string text(id);
  auto result = conn_.run(kFind, {Param::text(text)}, "buscando ID en el registro", true);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->count() == 0) return std::optional<Device>();
  // The key comes back in binary form: its 32 bytes as they are.
  Device device{text, {}};
  const std::string_view stored = result->value(0, 0);
  if (stored.size() != device.pubkey.size()) {
    return fail(fill("clave dañada en el registro para {}", id), ErrorKind::InvalidData);
  }
  std::memcpy(device.pubkey.data(), stored.data(), device.pubkey.size());
  return std::optional<Device>(std::move(device));
}

Result<> PostgresRegistry::touch(const std::vector<std::string>& ids) {
  // Only IDs can be in the table, and an ID has no comma.
  std::string list;
  for (const auto& id : ids) {
    if (!is_device_id(id)) continue;
    if (!list.empty()) list += ',';
    list += id;
  }
  if (list.empty()) return {};
  std::lock_guard lock(mutex_);
  auto result =
      conn_.run(kTouch, {Param::text(list)}, "anotando la última vez que se vio un dispositivo");
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

Result<std::uint64_t> PostgresRegistry::forget_unseen_since(std::int64_t unix_seconds) {
  std::lock_guard lock(mutex_);
  const std::string since = std::to_string(unix_seconds);
  auto result =
      conn_.run(kForget, {Param::text(since)}, "olvidando dispositivos antiguos del registro");
  if (!result) return std::unexpected(std::move(result.error()));
  return result->affected();
}

Result<> PostgresRegistry::ping() {
  std::lock_guard lock(mutex_);
  auto result = conn_.run(kPing, {}, "comprobando la conexión con PostgreSQL");
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace

Result<std::unique_ptr<Registry>> open_postgres_registry(const std::string& conninfo) {
  if (sodium_init() < 0) return fail("no se pudo iniciar libsodium");
  auto conn = pg::open(conninfo);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Tables first: the statements are prepared against them.
  const pg::Schema schema{
      "schema_version", kMigrations, kMigrationLock, "preparando las tablas del registro",
      [](std::string_view where, int version) { return newer_schema_message(where, version); }};
  auto ready = pg::bring_up_to_date(conn->get(), schema);
  if (!ready) return std::unexpected(std::move(ready.error()));
  auto registry = std::make_unique<PostgresRegistry>(conninfo);
  if (auto adopted = registry->adopt(std::move(*conn)); !adopted) {
    return std::unexpected(std::move(adopted.error()));
  }
  registry->set_upgraded(*ready);
  return std::unique_ptr<Registry>(std::move(registry));
}

}  // namespace kalondra::rendezvous
