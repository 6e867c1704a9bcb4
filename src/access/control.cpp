#include "access/control.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/fill.h"
#include "protocol/strict_json.h"

namespace kalondra::access {
namespace {

constexpr std::size_t kMaxDepth = 128;

// The keys a Control can mean something by; which of them counts depends on `type`, known
// only at the end of the object, so each is recorded as it comes.
enum Key : std::size_t { kType, kPassword, kReason, kNoKey };
constexpr std::array<std::string_view, 3> kKeyNames = {"type", "password", "reason"};

struct Seen {
  int count = 0;
  std::optional<std::string> text;  // when the (last) value was a string
  std::string_view kind = "";       // what it was otherwise
};

// Depth 1 is the message object itself; values deeper down belong to ignored keys.
class ControlReader {
 public:
  using json = nlohmann::json;

  bool null() { return value("null", nullptr); }
  bool boolean(bool) { return value("un booleano", nullptr); }
  bool number_integer(json::number_integer_t) { return value("un número", nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value("un número", nullptr); }
  bool number_float(json::number_float_t, const std::string&) {
    return value("un número", nullptr);
  }
  bool string(std::string& s) { return value("una cadena", &s); }
  bool binary(json::binary_t&) { return value("datos binarios", nullptr); }

  bool start_object(std::size_t) { return open("un objeto", true); }
  bool start_array(std::size_t) { return open("una lista", false); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& name) {
    if (depth_ != 1) return true;
    key_ = kNoKey;
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
      if (kKeyNames[i] == name) key_ = static_cast<Key>(i);
    }
    if (key_ != kNoKey) ++seen_[key_].count;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = protocol::json_error_text(e);
    return false;
  }

  Result<Control> finish() const {
    const auto type = field(kType);
    if (!type) return std::unexpected(type.error());
    if (*type == "auth_ok") return AuthOk{};
    Key own = kNoKey;
    if (*type == "auth") own = kPassword;
    if (*type == "auth_fail" || *type == "session_error") own = kReason;
    if (own == kNoKey) {
      return fail(fill("tipo de mensaje desconocido: «{}»", *type), ErrorKind::InvalidData);
    }
    auto text = field(own);
    if (!text) return std::unexpected(text.error());
    if (own == kPassword) return Auth{*text};
    if (*type == "auth_fail") return AuthFail{*text};
    return SessionError{*text};
  }

  const std::string& error() const { return error_; }

 private:
  Result<std::string> field(Key k) const {
    const Seen& s = seen_[k];
    const auto name = kKeyNames[k];
    if (s.count == 0) return fail(fill("falta el campo «{}»", name), ErrorKind::InvalidData);
    if (s.count > 1) return fail(fill("campo «{}» repetido", name), ErrorKind::InvalidData);
    if (!s.text) {
      return fail(fill("tipo no válido en «{}»: {}, se esperaba una cadena", name, s.kind),
                  ErrorKind::InvalidData);
    }
    return *s.text;
  }

  bool value(std::string_view kind, std::string* text) {
    if (depth_ == 0) {
      error_ = fill("se esperaba un objeto y llegó {}", kind);
      return false;
    }
    if (depth_ == 1 && key_ != kNoKey) {
      Seen& s = seen_[key_];
      s.kind = kind;
      if (text) {
        s.text = std::move(*text);
      } else {
        s.text.reset();
      }
    }
    return true;
  }

  bool open(std::string_view kind, bool object) {
    if (depth_ == 0 && !object) return value(kind, nullptr);
    if (depth_ == 1 && key_ != kNoKey) value(kind, nullptr);
    if (++depth_ > kMaxDepth) {
      error_ = fill("anidamiento de más de {} niveles", kMaxDepth);
      return false;
    }
    return true;
  }

  std::size_t depth_ = 0;
  Key key_ = kNoKey;
  std::array<Seen, 3> seen_;
  std::string error_;
};

}  // namespace

std::vector<std::uint8_t> encode_control(const Control& control) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  std::visit(
      [&object](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Auth>) {
          object["type"] = "auth";
          object["password"] = c.password;
        } else if constexpr (std::is_same_v<T, AuthOk>) {
          object["type"] = "auth_ok";
        } else if constexpr (std::is_same_v<T, AuthFail>) {
          object["type"] = "auth_fail";
          object["reason"] = c.reason;
        } else {
          object["type"] = "session_error";
          object["reason"] = c.reason;
        }
      },
      control);
  const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return {text.begin(), text.end()};
}

Result<Control> decode_control(std::span<const std::uint8_t> json) {
  const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
  ControlReader reader;
  if (auto parsed = protocol::sax_parse_strict(text, reader); !parsed)
    return std::unexpected(parsed.error());
  return reader.finish();
}

}  // namespace kalondra::access
