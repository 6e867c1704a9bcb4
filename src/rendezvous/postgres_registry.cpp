// The registry in a PostgreSQL database, which several servers may share. One connection per
// registry, serialised by a mutex; every query is a statement prepared on that connection, with
// the values passed apart from the text. A connection that the database dropped is opened again
// on the next call, and a call that finds it dropped tries once more on a fresh one.

#include <libpq-fe.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "base/fill.h"
#include "platform/utf8.h"
#include "rendezvous/registry.h"

namespace kalondra::rendezvous {
namespace {

struct ConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnFinish>;

struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultClear>;

// libpq's messages end in a newline and may span lines; one line reads better in the log.
std::string one_line(const char* message) {
  std::string text = message ? message : "";
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "error desconocido" : text;
}

// Taken by every server that creates or migrates the tables, for the length of that transaction.
constexpr long long kMigrationLock = 0x6b616c6f6e647261;  // "kalondra"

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

struct Statement {
  const char* name;
  std::string sql;
  int params;
};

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

// One parameter: text, or bytes passed in binary form.
struct Param {
  static Param text(const std::string& s) { return {s.c_str(), 0, 0}; }
  static Param bytes(const PublicKey& key) {
    return {reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()), 1};
  }
  const char* value;
  int length;
  int format;
};

class PostgresRegistry final : public Registry {
 public:
  PostgresRegistry(std::string conninfo, Conn conn)
      : conninfo_(std::move(conninfo)), conn_(std::move(conn)) {}

  Result<std::string> id_for_key(const PublicKey& key) override;
  Result<std::optional<std::string>> known_id(const PublicKey& key) override;
  Result<std::optional<Device>> find(std::string_view id) override;
  Result<> touch(const std::vector<std::string>& ids) override;
  Result<std::uint64_t> forget_unseen_since(std::int64_t unix_seconds) override;
  Result<> ping() override;

 private:
  // With mutex_ held: runs a prepared statement, on a new connection when the last one is gone.
  Result<PgResult> run(const Statement& s, std::initializer_list<Param> params,
                       std::string_view what, bool binary_results = false);
  Result<std::optional<std::string>> first_id(const Statement& s, const PublicKey& key,
                                              std::string_view what);

  const std::string conninfo_;
  std::mutex mutex_;
  Conn conn_;  // null after a connection was lost and could not be opened again
};

Result<Conn> open_connection(const std::string& conninfo) {
  // dbname is expanded as the whole URI or key=value string, whose values override the ones
  // before it: a connection attempt holds up the registry for 10 s at most unless the string says
  // otherwise. The application name shows the server's connections in pg_stat_activity.
  const char* keys[] = {"connect_timeout", "dbname", "fallback_application_name", nullptr};
  const char* values[] = {"10", conninfo.c_str(), "kalondra-server", nullptr};
  Conn conn(PQconnectdbParams(keys, values, 1));
  if (!conn) return fail("conectando con PostgreSQL: sin memoria", ErrorKind::Io);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return fail(fill("conectando con PostgreSQL: {}", one_line(PQerrorMessage(conn.get()))),
                ErrorKind::Io);
  }
  // Notices ("relation already exists, skipping") would otherwise go to stderr, into the log.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

Result<> prepare_statements(PGconn* conn) {
  for (const Statement* s : kStatements) {
    PgResult prepared(PQprepare(conn, s->name, s->sql.c_str(), s->params, nullptr));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
      return fail(fill("preparando consulta del registro: {}", one_line(PQerrorMessage(conn))),
                  ErrorKind::Io);
    }
  }
  return {};
}

Result<Conn> connect(const std::string& conninfo) {
  auto conn = open_connection(conninfo);
  if (!conn) return conn;
  if (auto prepared = prepare_statements(conn->get()); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  return conn;
}

Result<PgResult> PostgresRegistry::run(const Statement& s, std::initializer_list<Param> params,
                                       std::string_view what, bool binary_results) {
  constexpr std::size_t kMaxParams = 2;
  const char* values[kMaxParams];
  int lengths[kMaxParams];
  int formats[kMaxParams];
  int n = 0;
  if (params.size() > kMaxParams) return fail("demasiados parámetros para una consulta");
  for (const Param& p : params) {
    values[n] = p.value;
    lengths[n] = p.length;
    formats[n] = p.format;
    ++n;
  }
  // A connection found broken by this call is replaced once: the database may have restarted,
  // or an administrator ended the session, while the server sat idle.
  for (int attempt = 0;; ++attempt) {
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
      conn_.reset();
      auto fresh = connect(conninfo_);
      if (!fresh) return std::unexpected(std::move(fresh.error()).context(std::string(what)));
      conn_ = std::move(*fresh);
    }
    PgResult result(
        PQexecPrepared(conn_.get(), s.name, n, values, lengths, formats, binary_results ? 1 : 0));
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const std::string why =
        one_line(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_.get()));
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      conn_.reset();
      if (attempt == 0) continue;
    }
    return fail(fill("{}: {}", what, why), ErrorKind::Io);
  }
}

Result<std::optional<std::string>> PostgresRegistry::first_id(const Statement& s,
                                                              const PublicKey& key,
                                                              std::string_view what) {
  auto result = run(s, {Param::bytes(key)}, what);
  if (!result) return std::unexpected(std::move(result.error()));
  if (PQntuples(result->get()) == 0) return std::optional<std::string>();
  return std::optional<std::string>(PQgetvalue(result->get(), 0, 0));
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
    auto inserted =
        run(kInsert, {Param::text(id), Param::bytes(key)}, "guardando dispositivo en el registro");
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (PQntuples(inserted->get()) == 1) return id;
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
  auto result = run(kFind, {Param::text(text)}, "buscando ID en el registro", true);
  if (!result) return std::unexpected(std::move(result.error()));
  if (PQntuples(result->get()) == 0) return std::optional<Device>();
  // The key comes back in binary form: its 32 bytes as they are.
  Device device{text, {}};
  if (PQgetlength(result->get(), 0, 0) != static_cast<int>(device.pubkey.size())) {
    return fail(fill("clave dañada en el registro para {}", id), ErrorKind::InvalidData);
  }
  std::memcpy(device.pubkey.data(), PQgetvalue(result->get(), 0, 0), device.pubkey.size());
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
      run(kTouch, {Param::text(list)}, "anotando la última vez que se vio un dispositivo");
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

Result<std::uint64_t> PostgresRegistry::forget_unseen_since(std::int64_t unix_seconds) {
  std::lock_guard lock(mutex_);
  const std::string since = std::to_string(unix_seconds);
  auto result = run(kForget, {Param::text(since)}, "olvidando dispositivos antiguos del registro");
  if (!result) return std::unexpected(std::move(result.error()));
  return std::strtoull(PQcmdTuples(result->get()), nullptr, 10);
}

Result<> PostgresRegistry::ping() {
  std::lock_guard lock(mutex_);
  auto result = run(kPing, {}, "comprobando la conexión con PostgreSQL");
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// Creates or migrates the tables on `conn`, all in one transaction under an advisory lock, so
// that servers starting together on one database migrate it once.
Result<> bring_up_to_date(PGconn* conn) {
  auto exec = [&](const char* sql) -> Result<PgResult> {
    PgResult result(PQexec(conn, sql));
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    return fail(fill("preparando las tablas del registro: {}",
                     one_line(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn))),
                ErrorKind::Io);
  };
  if (auto began = exec("BEGIN"); !began) return std::unexpected(std::move(began.error()));
  auto migrate = [&]() -> Result<> {
    const std::string lock = fill("SELECT pg_advisory_xact_lock({})", kMigrationLock);
    if (auto locked = exec(lock.c_str()); !locked) return std::unexpected(locked.error());
    if (auto made = exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
        !made) {
      return std::unexpected(made.error());
    }
    auto read = exec("SELECT version FROM schema_version");
    if (!read) return std::unexpected(read.error());
    int version = 0;
    if (PQntuples(read->get()) > 0) version = std::atoi(PQgetvalue(read->get(), 0, 0));
    if (PQntuples(read->get()) > 1 || version < 0) {
      return fail("la tabla schema_version del registro está dañada", ErrorKind::InvalidData);
    }
    if (version > kRegistrySchemaVersion) {
      return fail(newer_schema_message(fill("PostgreSQL, base de datos {}", PQdb(conn)), version),
                  ErrorKind::InvalidData);
    }
    if (version == kRegistrySchemaVersion) return {};
    for (int next = version + 1; next <= kRegistrySchemaVersion; ++next) {
      if (auto step = exec(kMigrations[next - 1]); !step) return std::unexpected(step.error());
    }
    // The number is this program's own constant.
    const std::string record =
        PQntuples(read->get()) == 0
            ? fill("INSERT INTO schema_version (version) VALUES ({})", kRegistrySchemaVersion)
            : fill("UPDATE schema_version SET version = {}", kRegistrySchemaVersion);
    if (auto set = exec(record.c_str()); !set) return std::unexpected(set.error());
    return {};
  };
  if (auto migrated = migrate(); !migrated) {
    PQclear(PQexec(conn, "ROLLBACK"));
    return migrated;
  }
  if (auto committed = exec("COMMIT"); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Registry>> open_postgres_registry(const std::string& conninfo) {
  if (sodium_init() < 0) return fail("no se pudo iniciar libsodium");
  auto conn = open_connection(conninfo);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Tables first: the statements are prepared against them.
  if (auto ready = bring_up_to_date(conn->get()); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  if (auto prepared = prepare_statements(conn->get()); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  return std::unique_ptr<Registry>(new PostgresRegistry(conninfo, std::move(*conn)));
}

}  // namespace kalondra::rendezvous
