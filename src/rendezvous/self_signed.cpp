#include "rendezvous/self_signed.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/fill.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "quic/quic.h"
#include "rendezvous/registry.h"

namespace kalondra::rendezvous {
namespace {

std::string path_text(const std::filesystem::path& path) { return platform::path_text(path); }

// A temporary name of our own beside `path`: two servers making their pair at the same instant
// never write into the same file.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  std::array<std::uint8_t, 6> random{};
  platform::fill_random(random);
  std::string suffix = ".";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t byte : random) {
    suffix.push_back(kHex[byte >> 4]);
    suffix.push_back(kHex[byte & 0xf]);
  }
  std::filesystem::path tmp = path;
  tmp += platform::path_from_utf8(suffix + ".tmp");
  return tmp;
}

Result<> write_atomically(const std::filesystem::path& path, std::string_view text) {
  const auto tmp = temporary_beside(path);
  if (auto written = platform::write_private_file(tmp, text); !written) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return with_context(std::move(written), fill("escribiendo {}", path_text(tmp)));
  }
  if (auto moved = platform::replace_file(tmp, path); !moved) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return with_context(std::move(moved), fill("renombrando a {}", path_text(path)));
  }
  return {};
}

Result<std::optional<std::string>> read(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  if (!content) {
    return std::unexpected(std::move(content.error()).context(fill("leyendo {}", path_text(path))));
  }
  return std::move(*content);
}

}  // namespace

Result<std::filesystem::path> self_signed_folder(const std::filesystem::path& db) {
  const std::string text = platform::path_text(db);
  if (!is_postgres_address(text) && text != ":memory:") return db.parent_path();
  auto fallback = default_registry_path();
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  return fallback->parent_path();
}

Result<SelfSignedFiles> load_or_create_self_signed(const std::filesystem::path& folder,
                                                   const std::string& common_name) {
  SelfSignedFiles files;
  files.cert_file = folder / platform::path_from_utf8(kSelfSignedCertFile);
  files.key_file = folder / platform::path_from_utf8(kSelfSignedKeyFile);

  auto cert = read(files.cert_file);
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto key = read(files.key_file);
  if (!key) return std::unexpected(std::move(key.error()));

  if (!*cert && !*key) {
    auto made = quic::make_self_signed(common_name);
    if (!made) {
      return std::unexpected(
          std::move(made.error()).context("generando el certificado autofirmado"));
    }
    if (!folder.empty()) {
      if (auto created = platform::create_folders(folder); !created) {
        return std::unexpected(
            std::move(created.error()).context(fill("creando {}", path_text(folder))));
      }
    }
    // The key first: a certificate is never on disk without its key.
    if (auto saved = write_atomically(files.key_file, made->key_pem); !saved)
      return std::unexpected(std::move(saved.error()));
    if (auto saved = write_atomically(files.cert_file, made->cert_pem); !saved)
      return std::unexpected(std::move(saved.error()));
    files.created = true;
    // What is on disk now is what serves, even had another server written its own meanwhile.
    cert = read(files.cert_file);
    if (!cert) return std::unexpected(std::move(cert.error()));
    key = read(files.key_file);
    if (!key) return std::unexpected(std::move(key.error()));
  }

  if (!*cert || !*key) {
    const auto& present = *cert ? files.cert_file : files.key_file;
    const auto& missing = *cert ? files.key_file : files.cert_file;
    return fail(fill("falta {} y existe {}: el certificado autofirmado está incompleto; "
                     "repóngalo, o borre también {} para generar uno nuevo (los clientes que "
                     "recuerden el anterior lo rechazarán)",
                     path_text(missing), path_text(present), path_text(present)),
                ErrorKind::InvalidData);
  }
  auto fingerprint = quic::key_pair_fingerprint(**cert, **key);
  if (!fingerprint) {
    return std::unexpected(
        std::move(fingerprint.error())
            .context(fill("{} y {} no son un certificado autofirmado válido "
                          "con su clave; repóngalos, o bórrelos para generar "
                          "uno nuevo (los clientes que recuerden el anterior "
                          "lo rechazarán)",
                          path_text(files.cert_file), path_text(files.key_file))));
  }
  files.cert_pem = std::move(**cert);
  files.key_pem = std::move(**key);
  files.fingerprint = std::move(*fingerprint);
  return files;
}

}  // namespace kalondra::rendezvous
