#include "rendezvous/pg_connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "base/fill.h"

namespace kalondra::rendezvous::pg {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPause = 500ms;
constexpr auto kLongestPause = std::chrono::milliseconds(10s);

void finish(pg_conn* c) { PQfinish(c); }

}  // namespace

Rows::Rows(pg_result* r) : result_(r) {}
Rows::~Rows() { PQclear(result_); }
Rows::Rows(Rows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
int Rows::count() const { return PQntuples(result_); }
std::string_view Rows::value(int row, int column) const {
  return {PQgetvalue(result_, row, column),
          static_cast<std::size_t>(PQgetlength(result_, row, column))};
}
bool Rows::is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
std::uint64_t Rows::affected() const { return std::strtoull(PQcmdTuples(result_), nullptr, 10); }

std::string one_line(const char* message) {
  std::string text = message ? message : "";
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "error desconocido" : text;
}

std::string without_secrets(const std::string& conninfo) {
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
      PQconninfoParse(conninfo.c_str(), nullptr), PQconninfoFree);
  if (!options) return {};
  std::string out;
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
    if (!o->val || (o->dispchar && std::string_view(o->dispchar) == "*")) continue;
    // Quoted as a connection string quotes: within '…', a backslash before ' and \.
    std::string value;
    for (const char* c = o->val; *c; ++c) {
      if (*c == '\'' || *c == '\\') value += '\\';
      value += *c;
    }
    const bool plain = !value.empty() && value.size() == std::strlen(o->val) &&
                       value.find_first_of(" \t\n\r") == std::string::npos;
    if (!out.empty()) out += ' ';
    out += fill(plain ? "{}={}" : "{}='{}'", o->keyword, value);
  }
  return out;
}

Result<std::unique_ptr<pg_conn, void (*)(pg_conn*)>> open(const std::string& conninfo,
                                                          std::string_view application) {
  // dbname is expanded as the whole URI or key=value string, whose values override the ones
  // before it: a connection attempt holds up its caller for 10 s at most unless the string says
  // otherwise. The application name shows the server's connections in pg_stat_activity.
  const std::string name = application.empty() ? "kalondra-server" : std::string(application);
  const char* keys[] = {"connect_timeout", "dbname", "fallback_application_name", nullptr};
  const char* values[] = {"10", conninfo.c_str(), name.c_str(), nullptr};
  std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn(PQconnectdbParams(keys, values, 1), finish);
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

Result<std::optional<SchemaUpgrade>> bring_up_to_date(pg_conn* conn, const Schema& schema) {
  auto exec = [&](const std::string& sql) -> Result<Rows> {
    Rows rows(PQexec(conn, sql.c_str()));
    const auto status = PQresultStatus(rows.result());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
    return fail(
        fill("{}: {}", schema.what,
             one_line(rows.result() ? PQresultErrorMessage(rows.result()) : PQerrorMessage(conn))),
        ErrorKind::Io);
  };
  const int latest = static_cast<int>(schema.migrations.size());
  std::optional<SchemaUpgrade> upgrade;
  if (auto began = exec("BEGIN"); !began) return std::unexpected(std::move(began.error()));
  auto migrate = [&]() -> Result<> {
    if (auto locked = exec(fill("SELECT pg_advisory_xact_lock({})", schema.lock)); !locked) {
      return std::unexpected(locked.error());
    }
    // The table's name is the program's own constant.
    if (auto made = exec(
            fill("CREATE TABLE IF NOT EXISTS {} (version integer NOT NULL)", schema.version_table));
        !made) {
      return std::unexpected(made.error());
    }
    auto read = exec(fill("SELECT version FROM {}", schema.version_table));
    if (!read) return std::unexpected(read.error());
    int version = 0;
    if (read->count() > 0) version = std::atoi(std::string(read->value(0, 0)).c_str());
    if (read->count() > 1 || version < 0) {
      return fail(fill("la tabla {} está dañada", schema.version_table), ErrorKind::InvalidData);
    }
    if (version > latest) {
      return fail(schema.newer(fill("PostgreSQL, base de datos {}", PQdb(conn)), version),
                  ErrorKind::InvalidData);
    }
    if (version == latest) return {};
    for (int next = version + 1; next <= latest; ++next) {
      if (auto step = exec(schema.migrations[next - 1]); !step) {
        return std::unexpected(step.error());
      }
    }
    const std::string record =
        read->count() == 0
            ? fill("INSERT INTO {} (version) VALUES ({})", schema.version_table, latest)
            : fill("UPDATE {} SET version = {}", schema.version_table, latest);
    if (auto set = exec(record); !set) return std::unexpected(set.error());
    upgrade = SchemaUpgrade{read->count() == 0, version, latest};
    return {};
  };
  if (auto migrated = migrate(); !migrated) {
    PQclear(PQexec(conn, "ROLLBACK"));
    return std::unexpected(std::move(migrated.error()));
  }
  if (auto committed = exec("COMMIT"); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return upgrade;
}

Connection::Connection(std::string conninfo, std::span<const Statement* const> statements)
    : conninfo_(std::move(conninfo)), statements_(statements), conn_(nullptr, finish) {}

Connection::~Connection() = default;

bool Connection::connected() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

void Connection::drop() { conn_.reset(); }

Result<> Connection::adopt(std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn) {
  for (const Statement* s : statements_) {
    Rows prepared(PQprepare(conn.get(), s->name, s->sql.c_str(), s->params, nullptr));
    if (PQresultStatus(prepared.result()) != PGRES_COMMAND_OK) {
      return fail(fill("preparando consultas: {}", one_line(PQerrorMessage(conn.get()))),
                  ErrorKind::Io);
    }
  }
  conn_ = std::move(conn);
  pause_ = {};
  return {};
}

Result<> Connection::ensure(std::string_view what) {
  if (connected()) return {};
  conn_.reset();
  const auto now = std::chrono::steady_clock::now();
  if (now < next_attempt_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - now);
    return fail(fill("{}: PostgreSQL no responde (nuevo intento dentro de {} ms): {}", what,
                     left.count(), last_failure_),
                ErrorKind::Io);
  }
  auto fresh = open(conninfo_);
  Result<> adopted = fresh ? adopt(std::move(*fresh)) : Result<>(std::unexpected(fresh.error()));
  if (adopted) return {};
  last_failure_ = adopted.error().one_line();
  pause_ = pause_.count() == 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause)
                               : std::min(pause_ * 2, kLongestPause);
  next_attempt_ = std::chrono::steady_clock::now() + pause_;
  return std::unexpected(std::move(adopted.error()).context(std::string(what)));
}

Result<Rows> Connection::run(const Statement& s, std::initializer_list<Param> params,
                             std::string_view what, bool binary_results) {
  constexpr std::size_t kMaxParams = 8;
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
    if (auto ready = ensure(what); !ready) return std::unexpected(std::move(ready.error()));
    Rows rows(
        PQexecPrepared(conn_.get(), s.name, n, values, lengths, formats, binary_results ? 1 : 0));
    const auto status = PQresultStatus(rows.result());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
    const std::string why =
        one_line(rows.result() ? PQresultErrorMessage(rows.result()) : PQerrorMessage(conn_.get()));
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      conn_.reset();
      if (attempt == 0) continue;
    }
    return fail(fill("{}: {}", what, why), ErrorKind::Io);
  }
}

Result<Rows> Connection::exec(const char* sql, std::string_view what) {
  if (auto ready = ensure(what); !ready) return std::unexpected(std::move(ready.error()));
  Rows rows(PQexec(conn_.get(), sql));
  const auto status = PQresultStatus(rows.result());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
  const std::string why =
      one_line(rows.result() ? PQresultErrorMessage(rows.result()) : PQerrorMessage(conn_.get()));
  if (PQstatus(conn_.get()) != CONNECTION_OK) conn_.reset();
  return fail(fill("{}: {}", what, why), ErrorKind::Io);
}

}  // namespace kalondra::rendezvous::pg
