#pragma once
// A schema of its own in the PostgreSQL server that the environment names (PGHOST, PGPORT,
// PGUSER, PGPASSWORD, as pg_virtualenv sets them), dropped with everything in it at the end.
// Registries opened on conninfo() keep their tables there.

#include <optional>
#include <string>

struct pg_conn;

namespace kalondra::testing {

class PostgresScratch {
 public:
  // Why these cases cannot run here, or nullopt when the environment gives a server.
  static std::optional<std::string> unavailable();

  PostgresScratch();
  ~PostgresScratch();
  PostgresScratch(const PostgresScratch&) = delete;
  PostgresScratch& operator=(const PostgresScratch&) = delete;

  // A libpq connection string whose unqualified names resolve to the scratch schema.
  const std::string& conninfo() const { return conninfo_; }
  // Runs fixed SQL in the scratch schema; a failure fails the test. The first column of the
  // first row, empty when there is none.
  std::string exec(const std::string& sql);
  // Ends the server side of every connection a registry opened to this database (they name
  // themselves kalondra-server); how many were ended.
  int terminate_registry_connections();

 private:
  std::string schema_;
  std::string conninfo_;
  pg_conn* conn_ = nullptr;
};

}  // namespace kalondra::testing
