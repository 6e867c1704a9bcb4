// The device registry on each backend: the same cases against an SQLite file and, where the
// environment gives a PostgreSQL server, a schema of its own there.

#include "rendezvous/registry.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <type_traits>

#include "platform/utf8.h"
#include "rendezvous/fixtures.h"
#include "support/scratch.h"
#ifdef KALONDRA_TEST_POSTGRES
#include "rendezvous/postgres_scratch.h"
#endif

namespace kalondra::rendezvous {
namespace {

using kalondra::testing::ScratchFolder;
using testing::KeyPair;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hex(const PublicKey& key) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A key whose bytes read as SQL, with a quote, a semicolon and a comment.
PublicKey sql_looking_key() {
  const std::string text = "x'); DROP TABLE devices; --     ";
  PublicKey key{};
  std::copy_n(text.begin(), key.size(), key.begin());
  return key;
}

// Every byte value a text interface could trip on: NUL first, quotes, backslash, 0xFF.
PublicKey awkward_key() {
  PublicKey key{0x00, '\'', '"', '\\', 0xFF, 0x00, ';', '-', '-', 0x80};
  for (std::size_t i = 10; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37);
  return key;
}

// Where a backend keeps a registry for one test, and plain SQL on it from outside the registry.
// Only fixed text from these tests is ever run this way.
class SqlitePlace {
 public:
  static std::optional<std::string> unavailable() { return std::nullopt; }

  std::filesystem::path address() const { return dir_ / "registry.db"; }

  std::string exec(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(platform::path_text(address()).c_str(), &db), SQLITE_OK);
    std::string first;
    char* message = nullptr;
    const int rc = sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
          auto& text = *static_cast<std::string*>(out);
          if (text.empty() && columns > 0 && values[0]) text = values[0];
          return 0;
        },
        &first, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
    return first;
  }

  int version() { return std::stoi(exec("PRAGMA user_version")); }
  void set_version(int version) { exec("PRAGMA user_version = " + std::to_string(version)); }

  // The tables as a server of schema version 1 left them.
  void make_version_1() {
    exec(
        "CREATE TABLE devices (id TEXT PRIMARY KEY NOT NULL, pubkey BLOB NOT NULL UNIQUE,"
        " created INTEGER NOT NULL DEFAULT (strftime('%s','now')),"
        " last_seen INTEGER NOT NULL DEFAULT 0);"
        "PRAGMA user_version = 1;");
  }
  static std::string key_literal(const PublicKey& key) { return "X'" + hex(key) + "'"; }
  bool has_index(const std::string& name) {
    return exec("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '" + name +
                "'") == "1";
  }

 private:
  ScratchFolder dir_;
};

#ifdef KALONDRA_TEST_POSTGRES
class PostgresPlace {
 public:
  static std::optional<std::string> unavailable() {
    return kalondra::testing::PostgresScratch::unavailable();
  }

  std::filesystem::path address() const { return platform::path_from_utf8(db_.conninfo()); }
  std::string exec(const std::string& sql) { return db_.exec(sql); }
  int version() { return std::stoi(exec("SELECT version FROM schema_version")); }
  void set_version(int version) {
    exec("UPDATE schema_version SET version = " + std::to_string(version));
  }
  void make_version_1() {
    exec(
        "CREATE TABLE schema_version (version integer NOT NULL);"
        "INSERT INTO schema_version VALUES (1);"
        "CREATE TABLE devices (id text PRIMARY KEY CHECK (id ~ '^[0-9]{9}$'),"
        " pubkey bytea NOT NULL UNIQUE CHECK (octet_length(pubkey) = 32),"
        " created bigint NOT NULL DEFAULT extract(epoch from now())::bigint,"
        " last_seen bigint NOT NULL DEFAULT extract(epoch from now())::bigint)");
  }
  static std::string key_literal(const PublicKey& key) { return "'\\x" + hex(key) + "'::bytea"; }
  bool has_index(const std::string& name) {
    return exec(
               "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema()"
               " AND indexname = '" +
               name + "'") == "1";
  }
  kalondra::testing::PostgresScratch& scratch() { return db_; }

 private:
  kalondra::testing::PostgresScratch db_;
};
#endif

template <class Place>
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Place::unavailable()) GTEST_SKIP() << *why;
    place_.emplace();
  }

  std::unique_ptr<Registry> open() {
    auto registry = Registry::open(place_->address());
    EXPECT_TRUE(registry) << registry.error().one_line();
    return registry ? std::move(*registry) : nullptr;
  }

  std::optional<Place> place_;
};

struct BackendName {
  template <class Place>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<Place, SqlitePlace>) return "Sqlite";
    return "Postgres";
  }
};

#ifdef KALONDRA_TEST_POSTGRES
using Backends = ::testing::Types<SqlitePlace, PostgresPlace>;
#else
using Backends = ::testing::Types<SqlitePlace>;
#endif
TYPED_TEST_SUITE(RegistryTest, Backends, BackendName);

TYPED_TEST(RegistryTest, KeepsEachKeysIdAcrossReopening) {
  KeyPair a, b;
  std::string a_id, b_id;
  {
    auto reg = this->open();
    ASSERT_TRUE(reg);
    // Fresh tables, which the server's log tells of.
    EXPECT_EQ(reg->upgraded(), (SchemaUpgrade{true, 0, kRegistrySchemaVersion}));
    EXPECT_FALSE(reg->known_id(a.pk).value()) << "looking a key up does not register it";
    a_id = reg->id_for_key(a.pk).value();
    b_id = reg->id_for_key(b.pk).value();
    EXPECT_TRUE(is_device_id(a_id)) << a_id;
    EXPECT_TRUE(is_device_id(b_id)) << b_id;
    EXPECT_NE(a_id[0], '0');
    EXPECT_NE(a_id, b_id);
    EXPECT_EQ(reg->id_for_key(a.pk).value(), a_id);
    EXPECT_EQ(reg->known_id(b.pk).value(), b_id);
  }
  {
    auto reg = this->open();
    ASSERT_TRUE(reg);
    EXPECT_FALSE(reg->upgraded());
    EXPECT_EQ(reg->known_id(a.pk).value(), a_id);
    EXPECT_EQ(reg->id_for_key(b.pk).value(), b_id);
    EXPECT_EQ(reg->id_for_key(a.pk).value(), a_id);
    auto found = reg->find(a_id).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, a_id);
    EXPECT_EQ(found->pubkey, a.pk);
    EXPECT_FALSE(reg->find("000000000").value());
  }
  EXPECT_EQ(this->place_->exec("SELECT count(*) FROM devices"), "2");
}

TYPED_TEST(RegistryTest, TextThatLooksLikeSqlIsOnlyEverAValue) {
  auto reg = this->open();
  ASSERT_TRUE(reg);
  // Keys are bytes, stored and matched as they are.
  std::map<std::string, PublicKey> ids;
  for (const PublicKey& key : {sql_looking_key(), awkward_key()}) {
    const std::string id = reg->id_for_key(key).value();
    ids[id] = key;
    EXPECT_EQ(reg->known_id(key).value(), id);
    auto found = reg->find(id).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(hex(found->pubkey), hex(key));
  }
  ASSERT_EQ(ids.size(), 2u);
  // A key differing from a stored one only after a NUL byte is another key.
  PublicKey almost = awkward_key();
  almost.back() ^= 1;
  EXPECT_FALSE(reg->known_id(almost).value());
  // IDs as a client might send them: nothing matches, and nothing is changed.
  const std::string some_id = ids.begin()->first;
  for (const std::string& id :
       {std::string("' OR 1=1 --"), some_id + "' OR '1'='1", some_id + "; DELETE FROM devices",
        std::string("%"), std::string("_________"), std::string("*"), some_id + "\\",
        std::string("1,2"), some_id.substr(0, 8) + "%", some_id + std::string(1, '\0') + "x",
        std::string("\xff\xfe")}) {
    auto found = reg->find(id);
    ASSERT_TRUE(found) << id << ": " << found.error().one_line();
    EXPECT_FALSE(*found) << id;
  }
  ASSERT_TRUE(reg->touch({"' OR 1=1 --", some_id + "," + some_id, "1; DELETE FROM devices"}));
  EXPECT_EQ(this->place_->exec("SELECT count(*) FROM devices"), "2");
  for (const auto& [id, key] : ids) EXPECT_EQ(reg->known_id(key).value(), id);
}

// Servers register devices from several threads, on one registry (the hub's threads) or on one
// each (several servers sharing the database); a key that arrives on several at once is given
// one ID, and different keys never share one.
TYPED_TEST(RegistryTest, ConcurrentRegistrationsGiveOneIdPerKeyAndNoIdTwice) {
  constexpr int kThreads = 4, kOwnKeys = 16, kSharedKeys = 8;
  for (const bool shared_registry : {true, false}) {
    SCOPED_TRACE(shared_registry ? "one registry for every thread" : "one registry per thread");
    std::vector<KeyPair> shared(kSharedKeys);
    std::vector<std::vector<KeyPair>> own(kThreads, std::vector<KeyPair>(kOwnKeys));
    // What each thread was told, key by key.
    std::vector<std::vector<std::pair<PublicKey, std::string>>> answers(kThreads);
    std::vector<std::string> errors(kThreads);
    auto common = shared_registry ? this->open() : nullptr;
    std::vector<std::unique_ptr<Registry>> each(kThreads);
    for (auto& r : each) {
      r = shared_registry ? nullptr : this->open();
      ASSERT_TRUE(shared_registry ? common != nullptr : r != nullptr);
    }
    {
      std::latch start(kThreads);
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          Registry& reg = shared_registry ? *common : *each[t];
          start.arrive_and_wait();
          for (int i = 0; i < kOwnKeys; ++i) {
            // Every thread takes the shared keys in turn, between its own ones; two threads often
            // ask for the same new key at once.
            std::vector<PublicKey> batch{own[t][i].pk};
            if (i % 2 == 0) batch.push_back(shared[i / 2 % kSharedKeys].pk);
            for (const auto& key : batch) {
              auto id = reg.id_for_key(key);
              if (!id) {
                errors[t] = id.error().one_line();
                return;
              }
              answers[t].emplace_back(key, *id);
            }
          }
        });
      }
    }
    for (const auto& e : errors) ASSERT_EQ(e, "");
    std::map<PublicKey, std::string> id_of;
    for (const auto& list : answers) {
      for (const auto& [key, id] : list) {
        EXPECT_TRUE(is_device_id(id)) << id;
        auto [it, fresh] = id_of.emplace(key, id);
        EXPECT_EQ(it->second, id) << "one key, two IDs";
      }
    }
    std::set<std::string> distinct;
    for (const auto& [key, id] : id_of) distinct.insert(id);
    EXPECT_EQ(distinct.size(), id_of.size()) << "two keys share an ID";
    auto check = this->open();
    for (const auto& [key, id] : id_of) {
      auto found = check->find(id).value();
      ASSERT_TRUE(found) << id;
      EXPECT_EQ(found->pubkey, key);
    }
  }
}

// The health check's round trip: it answers on an empty registry and a filled one, and on SQLite
// fails once the file is no longer a database (PostgreSQL's failures are below).
TYPED_TEST(RegistryTest, PingAnswersWhileTheDatabaseDoes) {
  auto reg = this->open();
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->ping());
  ASSERT_TRUE(reg->id_for_key(KeyPair().pk));
  EXPECT_TRUE(reg->ping());
  if constexpr (std::is_same_v<TypeParam, SqlitePlace>) {
    {
      std::ofstream clobber(this->place_->address(), std::ios::binary | std::ios::trunc);
      clobber << std::string(8192, 'x');
    }
    auto pinged = reg->ping();
    ASSERT_FALSE(pinged);
    EXPECT_EQ(pinged.error().kind(), ErrorKind::Io);
  }
}

TYPED_TEST(RegistryTest, OlderTablesAreMigratedAndNewerOnesRefused) {
  KeyPair old_key, fresh_key;
  this->place_->make_version_1();
  this->place_->exec("INSERT INTO devices (id, pubkey, created, last_seen) VALUES ('123456789', " +
                     TypeParam::key_literal(old_key.pk) + ", 1000, 1000)");
  const auto now = unix_now();
  {
    auto reg = this->open();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->upgraded(), (SchemaUpgrade{false, 1, kRegistrySchemaVersion}));
    EXPECT_EQ(this->place_->version(), kRegistrySchemaVersion);
    EXPECT_TRUE(this->place_->has_index("devices_last_seen"));
    auto kept = reg->find("123456789").value();
    ASSERT_TRUE(kept) << "kept through the migration";
    EXPECT_EQ(kept->pubkey, old_key.pk);
    const std::string fresh_id = reg->id_for_key(fresh_key.pk).value();
    // Last seen in 1970 and a bit: forgotten; the one registered now stays.
    EXPECT_EQ(reg->forget_unseen_since(now - 3600).value(), 1u);
    EXPECT_FALSE(reg->find("123456789").value());
    EXPECT_TRUE(reg->find(fresh_id).value());
    EXPECT_EQ(reg->forget_unseen_since(now - 3600).value(), 0u);
    // Everything was seen before an hour from now.
    EXPECT_EQ(reg->forget_unseen_since(now + 3600).value(), 1u);
    const std::string again = reg->id_for_key(old_key.pk).value();
    EXPECT_NE(again, "123456789") << "a forgotten key gets a new ID";
    ASSERT_TRUE(reg->touch({again}));
  }
  {
    auto reg = this->open();  // opening up-to-date tables changes nothing
    ASSERT_TRUE(reg);
    EXPECT_FALSE(reg->upgraded());
    EXPECT_TRUE(reg->known_id(old_key.pk).value());
    EXPECT_EQ(this->place_->version(), kRegistrySchemaVersion);
  }

  // Tables from a later program: refused, and left as they are.
  this->place_->set_version(kRegistrySchemaVersion + 1);
  auto refused = Registry::open(this->place_->address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
  const std::string why = refused.error().one_line();
  EXPECT_NE(why.find("versión " + std::to_string(kRegistrySchemaVersion + 1) +
                     ", más nueva que la " + std::to_string(kRegistrySchemaVersion)),
            std::string::npos)
      << why;
  EXPECT_NE(why.find("actualice kalondra-server"), std::string::npos) << why;
  EXPECT_EQ(this->place_->version(), kRegistrySchemaVersion + 1);
  EXPECT_EQ(this->place_->exec("SELECT count(*) FROM devices"), "1");
}

TYPED_TEST(RegistryTest, AMigrationThatFailsChangesNothing) {
  KeyPair key;
  this->place_->make_version_1();
  this->place_->exec("INSERT INTO devices (id, pubkey, created, last_seen) VALUES ('123456789', " +
                     TypeParam::key_literal(key.pk) + ", 1000, 1000)");
  // Something else already holds the name the next step gives its index.
  this->place_->exec("CREATE TABLE devices_last_seen (x integer)");
  auto failed = Registry::open(this->place_->address());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_NE(failed.error().one_line().find("preparando las tablas del registro"), std::string::npos)
      << failed.error().one_line();
  EXPECT_EQ(this->place_->version(), 1);
  // Once the obstacle is gone the same tables migrate.
  this->place_->exec("DROP TABLE devices_last_seen");
  auto reg = this->open();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->known_id(key.pk).value(), "123456789");
  EXPECT_EQ(this->place_->version(), kRegistrySchemaVersion);
}

TEST(RegistryAddress, PicksTheBackendFromTheText) {
  const struct {
    const char* db;
    bool postgres;
  } cases[] = {
      {"postgresql://kalondra@db.example/kalondra", true},
      {"postgres://db.example:5433/kalondra?sslmode=require", true},
      {"postgresql:///kalondra", true},
      {"host=db.example dbname=kalondra", true},
      {"dbname = kalondra", true},
      {"service=kalondra", true},
      {"registry.db", false},
      {":memory:", false},
      {"/var/lib/kalondra/registry.db", false},
      {"./host=a.db", false},
      {"Host=a.db", false},
      {"carpeta con espacios/registro=1.db", false},
      {"=registry.db", false},
      {"postgresql:/registry.db", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_postgres_address(c.db), c.postgres) << c.db;
}

#ifndef KALONDRA_TEST_POSTGRES
// A build without the PostgreSQL backend (Windows) says so rather than making a file of the text.
TEST(RegistryAddress, ABuildWithoutPostgresRefusesAPostgresAddress) {
  ScratchFolder dir;
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const char* db : {"postgresql://db.example/kalondra", "host=db.example dbname=kalondra"}) {
    auto reg = Registry::open(db);
    ASSERT_FALSE(reg) << db;
    EXPECT_EQ(reg.error().one_line(),
              "este kalondra-server se compiló sin PostgreSQL: --db solo admite un fichero SQLite");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  std::filesystem::current_path(here);
}
#endif

// Files only: the folder is created, and a name outside ASCII is the same name for SQLite.
TEST(SqliteRegistry, CreatesItsFolderUnderAnyName) {
  ScratchFolder dir;
  const auto file = dir / std::filesystem::path(u8"carpeta-ñ") / "registro λ.db";
  KeyPair a;
  std::string a_id;
  {
    auto reg = Registry::open(file).value();
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    a_id = reg->id_for_key(a.pk).value();
  }
  auto reg = Registry::open(file).value();
  EXPECT_EQ(reg->known_id(a.pk).value(), a_id);
}

// A file from before the schema had a version: no column for when a device was last seen.
TEST(SqliteRegistry, AFileFromBeforeVersionsIsMigrated) {
  SqlitePlace place;
  KeyPair old_key;
  place.exec(
      "CREATE TABLE devices (id TEXT PRIMARY KEY NOT NULL, pubkey BLOB NOT NULL UNIQUE,"
      " created INTEGER NOT NULL DEFAULT (strftime('%s','now')));"
      "INSERT INTO devices (id, pubkey, created) VALUES ('123456789', " +
      SqlitePlace::key_literal(old_key.pk) + ", 1000)");
  auto reg = Registry::open(place.address()).value();
  EXPECT_EQ(reg->upgraded(), (SchemaUpgrade{false, 0, kRegistrySchemaVersion}));
  EXPECT_EQ(place.version(), kRegistrySchemaVersion);
  EXPECT_EQ(reg->known_id(old_key.pk).value(), "123456789");
  // Last seen when it was created.
  EXPECT_EQ(reg->forget_unseen_since(1001).value(), 1u);
}

#ifdef KALONDRA_TEST_POSTGRES
// The log names the database as libpq reads the connection string, never with its secrets.
TEST(RegistryAddress, TheLogShowsTheDatabaseWithoutItsSecrets) {
  const struct {
    const char* db;
    std::vector<const char*> shown;
  } cases[] = {
      {"postgresql://kalondra:s3cr%65t@db.example:5433/kalondra?sslmode=require",
       {"user=kalondra", "host=db.example", "port=5433", "dbname=kalondra", "sslmode=require"}},
      {"host=db.example dbname=kalondra user=kalondra password=s3cret sslpassword=s3cret",
       {"user=kalondra", "host=db.example", "dbname=kalondra"}},
      {"password = 's3cret' host=db.example", {"host=db.example"}},
      // Values with blanks or quotes come back quoted, so that the line reads back the same.
      {"dbname='mi base' user=o\\'brien password=s3cret", {"dbname='mi base'", "user='o\\'brien'"}},
  };
  for (const auto& c : cases) {
    const std::string line = registry_description(c.db);
    EXPECT_TRUE(line.starts_with("PostgreSQL ")) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("password"), std::string::npos) << line;
    for (const char* part : c.shown)
      EXPECT_NE(line.find(part), std::string::npos) << line << " / " << part;
  }
  // Text libpq cannot read is not shown at all: it may hold the password in any shape.
  EXPECT_EQ(registry_description("host='db.example password=s3cret"),
            "PostgreSQL (cadena de conexión no válida)");
  EXPECT_EQ(registry_description("/var/lib/kalondra-server/registry.db"),
            "/var/lib/kalondra-server/registry.db");
}

TEST(PostgresRegistry, AServerThatDoesNotAnswerIsAnError) {
  // Port 1 on loopback: nothing listens there.
  auto reg = Registry::open("host=127.0.0.1 port=1 dbname=kalondra connect_timeout=10");
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(reg.error().one_line().starts_with("conectando con PostgreSQL: "))
      << reg.error().one_line();
}

class PostgresConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PostgresPlace::unavailable()) GTEST_SKIP() << *why;
    place_.emplace();
    registry_ = std::move(Registry::open(place_->address()).value());
  }
  std::optional<PostgresPlace> place_;
  std::unique_ptr<Registry> registry_;
};

// The database ends the registry's session (an administrator, a restart, a fail-over): the next
// call, whatever it is, opens a new connection and succeeds.
TEST_F(PostgresConnectionTest, ADroppedConnectionIsOpenedAgainOnTheNextCall) {
  KeyPair known;
  const std::string id = registry_->id_for_key(known.pk).value();
  const struct {
    const char* call;
    std::function<bool(Registry&)> works;
  } calls[] = {
      {"id_for_key, known key", [&](Registry& r) { return r.id_for_key(known.pk) == id; }},
      {"id_for_key, new key", [&](Registry& r) { return r.id_for_key(KeyPair().pk).has_value(); }},
      {"known_id",
       [&](Registry& r) {
         auto found = r.known_id(known.pk);
         return found && *found == id;
       }},
      {"find",
       [&](Registry& r) {
         auto found = r.find(id);
         return found && *found && (*found)->pubkey == known.pk;
       }},
      {"touch", [&](Registry& r) { return r.touch({id}).has_value(); }},
      {"forget_unseen_since", [&](Registry& r) { return r.forget_unseen_since(0) == 0u; }},
      {"ping", [&](Registry& r) { return r.ping().has_value(); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(place_->scratch().terminate_registry_connections(), 1);
    EXPECT_TRUE(c.works(*registry_));
  }
}

// While the database takes no connections the calls fail as errors; once it takes them again
// the registry carries on.
TEST_F(PostgresConnectionTest, CallsFailCleanlyWhileTheDatabaseIsClosedAndWorkAfter) {
  const std::string database = "kalondra_test_closed_" + std::to_string(std::random_device()());
  auto& db = place_->scratch();
  db.exec("DROP DATABASE IF EXISTS " + database);
  db.exec("CREATE DATABASE " + database);
  {
    auto reg = Registry::open(platform::path_from_utf8("dbname=" + database)).value();
    KeyPair key;
    const std::string id = reg->id_for_key(key.pk).value();
    db.exec("ALTER DATABASE " + database + " ALLOW_CONNECTIONS false");
    db.exec("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = '" +
            database + "'");
    for (int i = 0; i < 2; ++i) {
      auto failed = reg->known_id(key.pk);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
      EXPECT_TRUE(failed.error().one_line().starts_with("buscando clave en el registro: "))
          << failed.error().one_line();
      // After a failed attempt the next ones wait a while, failing at once meanwhile.
      if (i == 1) {
        EXPECT_NE(failed.error().one_line().find("PostgreSQL no responde (nuevo intento dentro de"),
                  std::string::npos)
            << failed.error().one_line();
      }
    }
    EXPECT_FALSE(reg->find(id));
    auto pinged = reg->ping();
    ASSERT_FALSE(pinged);
    EXPECT_TRUE(pinged.error().one_line().starts_with("comprobando la conexión con PostgreSQL: "))
        << pinged.error().one_line();
    db.exec("ALTER DATABASE " + database + " ALLOW_CONNECTIONS true");
    // Back once the pause after the last failure (ten seconds at most) has passed.
    Result<std::optional<std::string>> back = std::nullopt;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      back = reg->known_id(key.pk);
    } while (!back && std::chrono::steady_clock::now() < give_up);
    ASSERT_TRUE(back) << back.error().one_line();
    EXPECT_EQ(*back, id);
    EXPECT_TRUE(reg->ping());
  }
  db.exec("DROP DATABASE " + database + " WITH (FORCE)");
}
#endif

}  // namespace
}  // namespace kalondra::rendezvous
