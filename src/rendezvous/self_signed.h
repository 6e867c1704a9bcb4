#pragma once
// The key and certificate of a server started with --self-signed: made once and kept beside its
// registry, so that a restarted server is still the server its clients remember or trust.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kalondra::rendezvous {

// The certificate (PEM), which clients may take into their trust, and its private key (PEM,
// PKCS #8). Both private to the user (0600 on Linux).
inline constexpr std::string_view kSelfSignedCertFile = "self-signed.pem";
inline constexpr std::string_view kSelfSignedKeyFile = "self-signed.key";

// Where the pair lives for the registry `db` (--db or default_registry_path()): the folder of an
// SQLite file; for a database that is no file of ours (PostgreSQL, ":memory:"), the folder of the
// default registry.
Result<std::filesystem::path> self_signed_folder(const std::filesystem::path& db);

struct SelfSignedFiles {
  std::filesystem::path cert_file, key_file;
  std::string cert_pem, key_pem;
  std::string fingerprint;  // SHA-256 of the certificate, lower-case hex without separators
  bool created = false;     // made by this call
};

// The pair in `folder`, or a new one for `common_name` (quic::make_self_signed) when neither file
// exists; the folder is made when missing. One file without the other, an unreadable file or two
// that do not belong together is an error that says which, and the files are left as they are:
// a replaced certificate would be refused by every client that remembers the old one.
Result<SelfSignedFiles> load_or_create_self_signed(const std::filesystem::path& folder,
                                                   const std::string& common_name);

}  // namespace kalondra::rendezvous
