#pragma once
// The devices the server has ever registered: a 9-digit ID bound to one Ed25519 public key,
// kept in an SQLite file so that a device keeps its ID across server restarts.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;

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

class Registry {
 public:
  // Opens or creates the file (and its folder). ":memory:" gives a registry that lives in memory.
  static Result<std::unique_ptr<Registry>> open(const std::filesystem::path& file);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The ID bound to `key`; a key seen for the first time gets a fresh random ID.
  Result<std::string> id_for_key(const PublicKey& key);
  // The ID bound to `key`, or nullopt for a key never seen; never creates one.
  Result<std::optional<std::string>> known_id(const PublicKey& key);
  // The device holding `id`, or nullopt when no key holds it.
  Result<std::optional<Device>> find(std::string_view id);
  // Notes that these devices were seen now (as a registration does).
  Result<> touch(const std::vector<std::string>& ids);
  // Forgets every device not registered since `unix_seconds`; how many were forgotten. A
  // forgotten key that comes back gets a new ID.
  Result<std::uint64_t> forget_unseen_since(std::int64_t unix_seconds);

 private:
  struct DbClose {
    void operator()(sqlite3* db) const;
  };
  explicit Registry(std::unique_ptr<sqlite3, DbClose> db);
  Result<std::optional<std::string>> select_id(const PublicKey& key);  // with mutex_ held
  Result<> touch_locked(std::string_view id);                          // with mutex_ held

  std::mutex mutex_;
  std::unique_ptr<sqlite3, DbClose> db_;
};

}  // namespace kalondra::rendezvous
