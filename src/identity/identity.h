#pragma once
// The device identity: a 32-byte Ed25519 seed, the key pair derived from it and the device ID
// the rendezvous server assigned, kept in identity.json:
//
//   {
//     "id": "<device ID, or empty>",
//     "seed": "<32 bytes, unpadded base64>"
//   }
//
// Loaded once at start; afterwards shared read-only, except set_id during registration.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kalondra::identity {

class DeviceIdentity {  // move-only; the seed is wiped (sodium_memzero) on destruction
 public:
  static DeviceIdentity from_seed(const std::array<std::uint8_t, 32>& seed,
                                  std::filesystem::path path = {});

  DeviceIdentity(DeviceIdentity&& other) noexcept;
  DeviceIdentity& operator=(DeviceIdentity&& other) noexcept;
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;
  ~DeviceIdentity();

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  // Pure Ed25519 (RFC 8032), deterministic, detached.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
  // The same signature in unpadded base64 (86 characters), as it travels in messages.
  std::string sign_base64(std::span<const std::uint8_t> message) const;
  const std::optional<std::string>& id() const { return id_; }
  const std::filesystem::path& path() const { return path_; }
  const std::array<std::uint8_t, 32>& seed() const { return seed_; }

  // Takes the ID the server assigned and saves the file, but only when it differs from the
  // stored one. An empty ID means none. On a failed save the identity keeps its old ID.
  Result<> set_id(std::string new_id);

  void set_path(std::filesystem::path path) { path_ = std::move(path); }

 private:
  friend Result<DeviceIdentity> load_or_create(const std::filesystem::path& path);
  DeviceIdentity() = default;
  void wipe();

  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 64> secret_key_{};  // libsodium form: seed followed by public key
  std::array<std::uint8_t, 32> public_key_{};
  std::optional<std::string> id_;
  std::filesystem::path path_;
};

// <roaming configuration folder>/kalondra/identity.json on Linux (see platform/platform.h),
// %APPDATA%\qoru\kalondra\config\identity.json on Windows.
Result<std::filesystem::path> default_identity_path();

// Reads the identity at `path`, or creates, saves and returns a new one when the file does not
// exist. A file that exists but cannot be read or parsed is an error and is left untouched.
Result<DeviceIdentity> load_or_create(const std::filesystem::path& path);

// Writes the file atomically: a temporary file beside it (same name, extension "tmp"), flushed
// to disk, then renamed over the real one.
Result<> save(const DeviceIdentity& identity);

// `text` as the whole content of the private file `path`, the way the identity is saved: the
// missing folders created ("creando {}"), a temporary file beside it written and flushed
// ("escribiendo {}"), then renamed over `path` ("renombrando a {}"). A reader sees the old
// file or the new one.
Result<> save_private_text(const std::filesystem::path& path, std::string_view text);

// The exact text of the file for `identity` (no line break after the closing brace).
Result<std::string> stored_text(const DeviceIdentity& identity);

// Parses the text of an identity file, refusing anything that is not exactly a JSON object whose
// "id" (optional) and "seed" (required) are strings, each present once.
struct StoredIdentity {
  std::string id;
  std::string seed;
};
Result<StoredIdentity> parse_stored(std::string_view text);

// The temporary file used while saving `path`.
std::filesystem::path temporary_path(const std::filesystem::path& path);

}  // namespace kalondra::identity
