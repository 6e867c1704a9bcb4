#include "protocol/msg.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <nlohmann/json.hpp>

#include "base/fill.h"
#include "protocol/strict_json.h"

namespace kalondra::protocol {
namespace {

using OptionalText = std::optional<std::string> Msg::*;

// Keys in the order they are written; `type` and `online` are handled apart.
struct Field {
  std::string_view key;
  OptionalText text;  // nullptr for `type` and `online`
};

constexpr std::size_t kType = 0;
constexpr std::size_t kOnline = 7;

constexpr std::size_t kFeatures = 19;

const std::array<Field, 20> kFields = {{
    {"type", nullptr},
    {"pubkey", &Msg::pubkey},
    {"id", &Msg::id},
    {"version", &Msg::version},
    {"nonce", &Msg::nonce},
    {"signature", &Msg::signature},
    {"endpoint", &Msg::endpoint},
    {"online", nullptr},
    {"target_id", &Msg::target_id},
    {"to_id", &Msg::to_id},
    {"to_pubkey", &Msg::to_pubkey},
    {"to_endpoint", &Msg::to_endpoint},
    {"from_id", &Msg::from_id},
    {"from_pubkey", &Msg::from_pubkey},
    {"from_endpoint", &Msg::from_endpoint},
    {"ticket", &Msg::ticket},
    {"code", &Msg::code},
    {"message", &Msg::message},
    {"reason", &Msg::reason},
    {"features", &Msg::features},
}};

constexpr std::size_t kNoField = kFields.size();
constexpr std::size_t kMaxDepth = 128;

Result<std::string> write(const Msg& m, nlohmann::json::error_handler_t on_bad_utf8) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const Field& f = kFields[i];
    const std::string key(f.key);
    if (i == kType) {
      object[key] = m.type;
    } else if (i == kOnline) {
      if (m.online) object[key] = true;
    } else if (const auto& value = m.*f.text) {
      object[key] = *value;
    }
  }
  std::string out;
  out.reserve(128);  // room for a typical message and the line feed the framing adds
  try {
    nlohmann::detail::serializer<nlohmann::ordered_json> serializer(
        nlohmann::detail::output_adapter<char>(out), ' ', on_bad_utf8);
    serializer.dump(object, false, false, 0);
  } catch (const nlohmann::json::exception& e) {
    return fail(json_error_text(e), ErrorKind::InvalidData);
  }
  return out;
}

// Builds the Msg straight from the parser's events. Depth 1 is the message object itself; values
// deeper down belong to unknown keys and are only counted.
class MsgReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(Kind::Null, {}, false); }
  bool boolean(bool value) { return scalar(Kind::Boolean, {}, value); }
  bool number_integer(json::number_integer_t) { return scalar(Kind::Number, {}, false); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(Kind::Number, {}, false); }
  bool number_float(json::number_float_t, const std::string&) {
    return scalar(Kind::Number, {}, false);
  }
  bool string(std::string& value) { return scalar(Kind::String, &value, false); }
  bool binary(json::binary_t&) { return scalar(Kind::Number, {}, false); }  // not in JSON text

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() {
    --depth_;
    return true;
  }
  bool end_object() {
    if (--depth_ == 0 && !seen_[kType]) return refuse("falta el campo «type»");
    return true;
  }

  bool key(std::string& name) {
    if (depth_ != 1) return true;
    field_ = kNoField;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].key == name) field_ = i;
    }
    if (field_ == kNoField) return true;
    if (seen_[field_]) return refuse(fill("campo «{}» repetido", name));
    seen_[field_] = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = json_error_text(e);
    return false;
  }

  Msg& msg() { return msg_; }
  const std::string& error() const { return error_; }

 private:
  enum class Kind { Null, Boolean, Number, String, Object, Array };

  static std::string_view kind_name(Kind k) {
    switch (k) {
      case Kind::Null:
        return "null";
      case Kind::Boolean:
        return "un booleano";
      case Kind::Number:
        return "un número";
      case Kind::String:
        return "una cadena";
      case Kind::Object:
        return "un objeto";
      case Kind::Array:
        return "una lista";
    }
    return "";
  }

  bool refuse(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // A value where the message object or one of its fields stands.
  bool check(Kind k, std::string* text, bool flag) {
    if (depth_ == 0) {
      if (k != Kind::Object) {
        return refuse(fill("se esperaba un objeto y llegó {}", kind_name(k)));
      }
      return true;
    }
    if (depth_ != 1 || field_ == kNoField) return true;  // skipped value
    const std::string_view name = kFields[field_].key;
    if (field_ == kOnline) {
      if (k != Kind::Boolean) {
        return refuse(
            fill("tipo no válido en «{}»: {}, se esperaba un booleano", name, kind_name(k)));
      }
      msg_.online = flag;
      return true;
    }
    if (k == Kind::String) {
      if (field_ == kType) {
        msg_.type = std::move(*text);
      } else {
        msg_.*kFields[field_].text = std::move(*text);
      }
      return true;
    }
    if (k == Kind::Null && field_ != kType) return true;  // null reads as absent
    // Our own key is read only in the form we write; any other value is skipped as an unknown
    // key's would be.
    if (field_ == kFeatures) return true;
    return refuse(fill("tipo no válido en «{}»: {}, se esperaba una cadena", name, kind_name(k)));
  }

  bool scalar(Kind k, std::string* text, bool flag) { return check(k, text, flag); }

  bool open(Kind k) {
    if (!check(k, nullptr, false)) return false;
    if (++depth_ > kMaxDepth) {
      return refuse(fill("anidamiento de más de {} niveles", kMaxDepth));
    }
    return true;
  }

  Msg msg_;
  std::size_t depth_ = 0;
  std::size_t field_ = kNoField;
  std::bitset<kFields.size()> seen_;
  std::string error_;
};

}  // namespace

Result<std::string> serialize_msg(const Msg& m) {
  return write(m, nlohmann::json::error_handler_t::strict);
}

std::string to_json(const Msg& m) { return *write(m, nlohmann::json::error_handler_t::replace); }

Result<Msg> parse_msg(std::string_view json) {
  MsgReader reader;
  if (auto parsed = sax_parse_strict(json, reader); !parsed) return std::unexpected(parsed.error());
  return std::move(reader.msg());
}

}  // namespace kalondra::protocol
