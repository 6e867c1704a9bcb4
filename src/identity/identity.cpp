#include "identity/identity.h"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/fill.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace kalondra::identity {
namespace {

constexpr std::size_t max_depth = 128;

// Strict reader of the file: one object at the top, "id" and "seed" strings at most once each,
// other members skipped whatever they hold, nothing but white space after the object.
class StoredReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("un booleano"); }
  bool number_integer(number_integer_t) override { return value("un número"); }
  bool number_unsigned(number_unsigned_t) override { return value("un número"); }
  bool number_float(number_float_t, const string_t&) override { return value("un número"); }
  bool binary(binary_t&) override { return value("datos binarios"); }

  bool string(string_t& text) override {
    if (!scalar_allowed()) return false;
    if (depth_ == 1) {
      if (current_ == Key::Id) stored_.id = text;
      if (current_ == Key::Seed) stored_.seed = text;
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (!nest("un objeto")) return false;
    if (depth_ == 1) started_ = true;
    return true;
  }
  bool start_array(std::size_t) override { return nest("una lista"); }
  bool end_object() override { return unnest(); }
  bool end_array() override { return unnest(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    current_ = Key::Other;
    if (name == "id") {
      current_ = Key::Id;
      if (seen_id_) return refuse("la clave \"id\" aparece más de una vez");
      seen_id_ = true;
    } else if (name == "seed") {
      current_ = Key::Seed;
      if (seen_seed_) return refuse("la clave \"seed\" aparece más de una vez");
      seen_seed_ = true;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    if (!error_.empty()) return false;
    if (started_ && depth_ == 0) {
      error_ = fill("texto sobrante tras el objeto JSON (byte {})", position);
    } else {
      error_ = fill("JSON mal formado (byte {})", position);
    }
    return false;
  }

  Result<StoredIdentity> result(bool parsed) {
    if (!parsed || !error_.empty()) {
      return fail(error_.empty() ? std::string("JSON mal formado") : error_,
                  ErrorKind::InvalidData);
    }
    if (!seen_seed_) return fail("falta la clave \"seed\"", ErrorKind::InvalidData);
    return std::move(stored_);
  }

 private:
  enum class Key { Other, Id, Seed };

  bool refuse(std::string message) {
    error_ = std::move(message);
    return false;
  }
  // A member of the top object holding something else than the text it must hold.
  bool scalar_allowed() {
    if (depth_ == 0) return refuse("se esperaba un objeto JSON");
    return true;
  }
  bool value(const char* what) {
    if (!scalar_allowed()) return false;
    if (depth_ == 1 && current_ != Key::Other) return wrong_type(what);
    return true;
  }
  bool wrong_type(const char* what) {
    return refuse(fill("\"{}\" debe ser texto, no {}", current_ == Key::Id ? "id" : "seed", what));
  }
  bool nest(const char* what) {
    if (depth_ == 0 && started_) return refuse("texto sobrante tras el objeto JSON");
    if (depth_ == 0 && std::string_view(what) != "un objeto") {
      return refuse("se esperaba un objeto JSON");
    }
    if (depth_ == 1 && current_ != Key::Other) return wrong_type(what);
    if (depth_ >= max_depth) return refuse("JSON anidado demasiado hondo");
    ++depth_;
    return true;
  }
  bool unnest() {
    --depth_;
    return true;
  }

  StoredIdentity stored_;
  std::string error_;
  std::size_t depth_ = 0;
  bool started_ = false;
  bool seen_id_ = false;
  bool seen_seed_ = false;
  Key current_ = Key::Other;
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace

DeviceIdentity DeviceIdentity::from_seed(const std::array<std::uint8_t, 32>& seed,
                                         std::filesystem::path path) {
  platform::ensure_sodium();
  DeviceIdentity identity;
  identity.seed_ = seed;
  crypto_sign_seed_keypair(identity.public_key_.data(), identity.secret_key_.data(), seed.data());
  identity.path_ = std::move(path);
  return identity;
}

DeviceIdentity::DeviceIdentity(DeviceIdentity&& other) noexcept
    : seed_(other.seed_),
      secret_key_(other.secret_key_),
      public_key_(other.public_key_),
      id_(std::move(other.id_)),
      path_(std::move(other.path_)) {
  other.wipe();
}

DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    secret_key_ = other.secret_key_;
    public_key_ = other.public_key_;
    id_ = std::move(other.id_);
    path_ = std::move(other.path_);
    other.wipe();
  }
  return *this;
}

DeviceIdentity::~DeviceIdentity() { wipe(); }

void DeviceIdentity::wipe() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_key_.data(), secret_key_.size());
}

std::array<std::uint8_t, 64> DeviceIdentity::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       secret_key_.data());
  return signature;
}

std::string DeviceIdentity::sign_base64(std::span<const std::uint8_t> message) const {
  return base64::encode(sign(message));
}

Result<> DeviceIdentity::set_id(std::string new_id) {
  std::optional<std::string> wanted;
  if (!new_id.empty()) wanted = std::move(new_id);
  if (wanted == id_) return {};
  std::optional<std::string> old = std::exchange(id_, std::move(wanted));
  if (auto saved = save(*this); !saved) {
    id_ = std::move(old);
    return saved;
  }
  return {};
}

Result<std::filesystem::path> default_identity_path() {
  auto roaming = platform::roaming_config_home();
  auto local = platform::local_data_home();
  if (!roaming || !local) return fail("no se pudo determinar el directorio de configuración");
  return platform::app_config_folder(*roaming) / "identity.json";
}

Result<StoredIdentity> parse_stored(std::string_view text) {
  StoredReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    // The reader refuses every fault itself; whatever the library still throws is malformed JSON.
    return fail("JSON mal formado", ErrorKind::InvalidData);
  }
  return reader.result(parsed);
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

Result<std::string> stored_text(const DeviceIdentity& identity) {
  nlohmann::ordered_json stored;
  stored["id"] = identity.id().value_or("");
  std::string seed = base64::encode(identity.seed());
  stored["seed"] = seed;
  sodium_memzero(seed.data(), seed.size());
  try {
    std::string text = stored.dump(2);
    // The copy of the seed inside the JSON value is wiped too.
    auto& held = stored["seed"].get_ref<std::string&>();
    sodium_memzero(held.data(), held.size());
    return text;
  } catch (const nlohmann::json::exception&) {
    auto& held = stored["seed"].get_ref<std::string&>();
    sodium_memzero(held.data(), held.size());
    // Only text that is not UTF-8 makes the library refuse to write it.
    return fail("el ID no es UTF-8 válido", ErrorKind::InvalidData);
  }
}

Result<> save_private_text(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::create_folders(parent); !made) {
      return with_context(std::move(made), fill("creando {}", platform::path_text(parent)));
    }
  }
  const std::filesystem::path tmp = temporary_path(path);
  if (auto written = platform::write_private_file(tmp, text); !written) {
    return with_context(std::move(written), fill("escribiendo {}", platform::path_text(tmp)));
  }
  if (auto moved = platform::replace_file(tmp, path); !moved) {
    return with_context(std::move(moved), fill("renombrando a {}", platform::path_text(path)));
  }
  return {};
}

Result<> save(const DeviceIdentity& identity) {
  auto text = stored_text(identity);
  if (!text) return std::unexpected(std::move(text.error()));
  auto saved = save_private_text(identity.path(), *text);
  sodium_memzero(text->data(), text->size());
  return saved;
}

Result<DeviceIdentity> load_or_create(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  if (!content) {
    return std::unexpected(
        std::move(content.error()).context(fill("leyendo {}", platform::path_text(path))));
  }
  if (!*content) {
    std::array<std::uint8_t, 32> seed{};
    platform::fill_random(seed);
    DeviceIdentity identity = DeviceIdentity::from_seed(seed, path);
    sodium_memzero(seed.data(), seed.size());
    if (auto saved = save(identity); !saved) return std::unexpected(std::move(saved.error()));
    return identity;
  }
  std::string& text = **content;
  if (!platform::is_valid_utf8(text)) {
    sodium_memzero(text.data(), text.size());
    return std::unexpected(Error("el contenido no es UTF-8 válido", ErrorKind::InvalidData)
                               .context(fill("leyendo {}", platform::path_text(path))));
  }
  auto stored = parse_stored(text);
  sodium_memzero(text.data(), text.size());
  if (!stored) {
    return std::unexpected(
        std::move(stored.error())
            .context(fill("identidad corrupta en {}", platform::path_text(path))));
  }
  auto decoded = base64::decode(trim(stored->seed));
  sodium_memzero(stored->seed.data(), stored->seed.size());
  if (!decoded) {
    return std::unexpected(
        Error("base64 no válido", ErrorKind::InvalidData).context("semilla no descifrable"));
  }
  if (decoded->size() != 32) {
    std::size_t size = decoded->size();
    sodium_memzero(decoded->data(), decoded->size());
    return fail(fill("la semilla debe tener 32 bytes, tiene {}", size), ErrorKind::InvalidData);
  }
  std::array<std::uint8_t, 32> seed{};
  std::copy(decoded->begin(), decoded->end(), seed.begin());
  sodium_memzero(decoded->data(), decoded->size());
  DeviceIdentity identity = DeviceIdentity::from_seed(seed, path);
  sodium_memzero(seed.data(), seed.size());
  // Read as stored: the file is not rewritten.
  if (!stored->id.empty()) identity.id_ = std::move(stored->id);
  return identity;
}

}  // namespace kalondra::identity
