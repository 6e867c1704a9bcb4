#pragma once
// The devices the server has ever registered: a 9-digit ID bound to one Ed25519 public key, kept
// in a database so that a device keeps its ID across server restarts. Two backends sit behind
// one interface: an SQLite file (the default) and a PostgreSQL database, which several servers
// can share.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rendezvous/log.h"

namespace kalondra::rendezvous {

using PublicKey = std::array<std::uint8_t, 32>;

struct Device {
  std::string id;
  PublicKey pubkey;
};

// Where the registry lives when --db is not given: kalondra-server/registry.db in the user's
// local data folder (platform::local_data_home: $XDG_DATA_HOME, else ~/.local/share; the local
// AppData folder on Windows).
Result<std::filesystem::path> default_registry_path();

// True for exactly nine decimal digits.
bool is_device_id(std::string_view text);

// True when --db names a PostgreSQL database rather than an SQLite file: a URI starting with
// "postgresql://" or "postgres://", or a connection string whose first word is a keyword and an
// equals sign ("host=… dbname=…"). Anything else is a file path; a file whose name looks like a
// keyword and "=" is reached through its folder ("./host=a.db").
bool is_postgres_address(std::string_view db);

// The version of the tables this program writes. Opening a registry migrates an older one to it,
// all or nothing, and refuses a newer one.
inline constexpr int kRegistrySchemaVersion = 2;

// Every operation may be called from any thread; each one is atomic on its own. A database error
// comes back as an Error (ErrorKind::Io for the database or its connection, InvalidData for a
// stored value that makes no sense), never as a crash.
class Registry {
 public:
  // Opens what --db names (is_postgres_address): a PostgreSQL database, or an SQLite file that is
  // created with its folder when missing (":memory:" gives a registry that lives in memory).
  static Result<std::unique_ptr<Registry>> open(const std::filesystem::path& db);

  virtual ~Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The ID bound to `key`; a key seen for the first time gets a fresh random ID, unique across
  // everything the database holds. Notes the device as seen now.
  virtual Result<std::string> id_for_key(const PublicKey& key) = 0;
  // The ID bound to `key`, or nullopt for a key never seen; never creates one.
  virtual Result<std::optional<std::string>> known_id(const PublicKey& key) = 0;
  // The device holding `id`, or nullopt when no key holds it.
  virtual Result<std::optional<Device>> find(std::string_view id) = 0;
  // Notes that these devices were seen now (as a registration does).
  virtual Result<> touch(const std::vector<std::string>& ids) = 0;
  // Forgets every device not registered since `unix_seconds`; how many were forgotten. A
  // forgotten key that comes back gets a new ID.
  virtual Result<std::uint64_t> forget_unseen_since(std::int64_t unix_seconds) = 0;
  // One cheap round trip to the database (for health checks): an error when it does not answer.
  virtual Result<> ping() = 0;

  // Set when opening created or migrated the tables.
  const std::optional<SchemaUpgrade>& upgraded() const { return upgraded_; }
  void set_upgraded(std::optional<SchemaUpgrade> upgrade) { upgraded_ = upgrade; }

 protected:
  Registry() = default;

 private:
  std::optional<SchemaUpgrade> upgraded_;
};

// What --db names, for the log: the SQLite file, or the PostgreSQL connection as libpq reads it
// without its password.
std::string registry_description(const std::filesystem::path& db);

// The backends themselves; Registry::open picks one.
Result<std::unique_ptr<Registry>> open_sqlite_registry(const std::filesystem::path& file);
// `conninfo` is a libpq URI or key=value string. Not built on Windows, where open() refuses a
// PostgreSQL address.
Result<std::unique_ptr<Registry>> open_postgres_registry(const std::string& conninfo);

// A random device ID: nine digits without a leading zero, which a user might drop.
std::string random_device_id();

// The message for a registry whose tables are newer than this program.
std::string newer_schema_message(std::string_view where, int version);

}  // namespace kalondra::rendezvous
