#pragma once
// One libpq connection that comes back by itself: the statements a user prepares are prepared
// again on every new connection, a call that finds the connection dropped tries once more on a
// fresh one, and after a failed attempt to connect the next one waits a little longer (half a
// second, doubling to ten): meanwhile calls fail at once instead of holding their thread for a
// connection timeout each. Not thread-safe: its owner serialises the calls.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rendezvous/log.h"

struct pg_conn;
struct pg_result;

namespace kalondra::rendezvous::pg {

struct Statement {
  const char* name;
  std::string sql;
  int params;
};

// One parameter of a prepared statement: text, or bytes passed in binary form.
struct Param {
  static Param text(const std::string& s) { return {s.c_str(), 0, 0}; }
  static Param bytes(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 1};
  }
  const char* value;
  int length;
  int format;
};

// The rows a statement returned.
class Rows {
 public:
  explicit Rows(pg_result* r);
  ~Rows();
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&&) = delete;

  int count() const;
  std::string_view value(int row, int column) const;
  bool is_null(int row, int column) const;
  // The number of rows an UPDATE or DELETE touched.
  std::uint64_t affected() const;
  pg_result* result() const { return result_; }

 private:
  pg_result* result_;
};

// libpq's message as one line, without its trailing newline.
std::string one_line(const char* message);

// `conninfo` (a URI or key=value string) as libpq reads it, in key=value form without the
// secrets (password, sslpassword: the keywords libpq itself hides in dialogs), for the log. An
// empty string when libpq cannot read it.
std::string without_secrets(const std::string& conninfo);

// Opens a connection as the server's own (application name kalondra-server, a 10 s connection
// timeout unless `conninfo` says otherwise), notices silenced.
Result<std::unique_ptr<pg_conn, void (*)(pg_conn*)>> open(const std::string& conninfo,
                                                          std::string_view application = {});

// Tables created and migrated by the server itself. Step n of `migrations` takes them from
// version n - 1 to n; the version is kept in a table of its own.
struct Schema {
  const char* version_table;
  std::span<const char* const> migrations;
  std::int64_t lock;                                          // advisory lock held while migrating
  std::string_view what;                                      // context of the errors
  std::string (*newer)(std::string_view where, int version);  // refusal of a newer version
};

// Creates or migrates the tables on `conn`, all in one transaction under the advisory lock, so
// that servers starting together on one database migrate it once. Says what it did, if anything.
Result<std::optional<SchemaUpgrade>> bring_up_to_date(pg_conn* conn, const Schema& schema);

class Connection {
 public:
  // `statements` must outlive the connection.
  Connection(std::string conninfo, std::span<const Statement* const> statements);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Adopts a connection already open (the first one, used to create the tables).
  Result<> adopt(std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn);

  Result<Rows> run(const Statement& s, std::initializer_list<Param> params, std::string_view what,
                   bool binary_results = false);
  // Fixed SQL of the server's own, without parameters.
  Result<Rows> exec(const char* sql, std::string_view what);
  // Connects now unless connected or still waiting out the pause after a failure.
  Result<> ensure(std::string_view what);
  bool connected() const;
  // The open connection, or null.
  pg_conn* raw() const { return conn_.get(); }
  // Drops the connection (the next call opens a new one).
  void drop();

 private:
  const std::string conninfo_;
  std::span<const Statement* const> statements_;
  std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn_;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::milliseconds pause_{0};
  std::string last_failure_;
};

}  // namespace kalondra::rendezvous::pg
