/*
 * Gives a test a PostgreSQL schema of its own: the constructor connects using the environment,
 * creates a randomly named schema and makes it the search path, and the destructor drops it with
 * its contents. conninfo_ carries the same search path, so connections opened with it work in that
 * schema too. Call unavailable() first, because a server that doesn't answer is a test failure,
 * not a skip.
 */
#include "rendezvous/postgres_scratch.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <random>

namespace kalondra::testing {

std::optional<std::string> PostgresScratch::unavailable() {
  // Set by the build when pg_virtualenv or the PostgreSQL server is not installed.
  if (const char* why = std::getenv("KALONDRA_POSTGRES_MISSING"); why && *why) return why;
  // Either variable is enough to count as a configured server.
  if (!std::getenv("PGHOST") && !std::getenv("PGPORT")) {
    return "no PostgreSQL server in the environment (PGHOST and PGPORT unset); ctest runs these "
           "cases inside pg_virtualenv as registry_postgres";
  }
  return std::nullopt;
}

PostgresScratch::PostgresScratch() {
  std::random_device random;
  schema_ = "kalondra_test_" + std::to_string(random()) + "_" + std::to_string(random());
  conninfo_ = "options='-c search_path=" + schema_ + "'";
  conn_ = PQconnectdb("");  // everything from the environment
  if (PQstatus(conn_) != CONNECTION_OK) {
    ADD_FAILURE() << "the environment names a PostgreSQL server that does not answer: "
                  << PQerrorMessage(conn_);
    return;
  }
  exec("SET client_min_messages = warning");  // no notice for each table a drop takes along
  exec("CREATE SCHEMA " + schema_);
  exec("SET search_path = " + schema_);
}

PostgresScratch::~PostgresScratch() {
  // The connection may never have opened, yet libpq wants PQfinish even then.
  if (PQstatus(conn_) == CONNECTION_OK) exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  PQfinish(conn_);
}

// Returns the first column of the first row as text, or an empty string when there are no rows or
// the statement fails.
std::string PostgresScratch::exec(const std::string& sql) {
  PGresult* result = PQexec(conn_, sql.c_str());
  const auto status = PQresultStatus(result);
  std::string first;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
  } else if (PQntuples(result) > 0 && PQnfields(result) > 0) {
    first = PQgetvalue(result, 0, 0);
  }
  PQclear(result);
  return first;
}

int PostgresScratch::terminate_registry_connections() {
  // Waits up to 10000 ms for each backend to end. The match covers the whole database, not just
  // this schema. A failed query yields "", which atoi turns into 0.
  return std::atoi(
      exec("SELECT count(*) FROM (SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity"
           " WHERE application_name = 'kalondra-server' AND datname = current_database()) ended")
          .c_str());
}

}  // namespace kalondra::testing
