#pragma once
// Strict reading of one JSON text through a SAX reader, shared by every JSON form that crosses
// the wire (messages, access control). Include only from .cpp files: it pulls in nlohmann-json.

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kalondra::protocol {

// What went wrong with a JSON text, in the user's words rather than the JSON library's:
// the kind of fault, then where the reader stopped ("(byte N)") when the library says.
inline std::string json_error_text(const std::exception& e) {
  const std::string_view what = e.what();
  struct Phrase {
    std::string_view library, ours;
  };
  // In this order: "unexpected end of input" contains "expected end of input".
  static constexpr Phrase kPhrases[] = {
      {"unexpected end of input", "el texto acaba antes de completar un valor JSON"},
      {"expected end of input", "texto sobrante tras el valor JSON"},
      {"ill-formed UTF-8", "UTF-8 no válido dentro de una cadena"},
      {"invalid UTF-8", "UTF-8 no válido dentro de una cadena"},
      {"control character", "carácter de control sin escapar dentro de una cadena"},
      {"surrogate", "secuencia \\u no válida dentro de una cadena"},
      {"'\\u'", "secuencia \\u no válida dentro de una cadena"},
      {"after backslash", "carácter no permitido tras «\\» dentro de una cadena"},
      {"missing closing quote", "cadena sin comillas de cierre"},
      {"number overflow", "número fuera de rango"},
      {"invalid number", "número no válido"},
      {"invalid literal", "valor no válido"},
      {"object separator", "falta «:» tras el nombre de una clave"},
      {"expected string literal", "se esperaba el nombre de una clave entre comillas"},
      {"expected '}'", "objeto sin cerrar: se esperaba «,» o «}»"},
      {"expected ']'", "lista sin cerrar: se esperaba «,» o «]»"},
  };
  std::string text = "JSON mal formado";
  for (const auto& phrase : kPhrases) {
    if (what.find(phrase.library) != std::string_view::npos) {
      text = phrase.ours;
      break;
    }
  }
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e);
      parse && parse->byte > 0) {
    text += " (byte " + std::to_string(parse->byte) + ")";
  }
  return text;
}

// Feeds `text` to `reader` (a SAX handler with an `error()` text for its own refusals). Exactly
// one JSON value, nothing but white space after it, and no byte-order mark, which the library
// would otherwise step over. No NUL byte either: JSON has no place for one, and the library
// would take it for the end of the text. Errors have kind InvalidData.
template <class Reader>
Result<> sax_parse_strict(std::string_view text, Reader& reader) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("marca de orden de bytes al principio del texto", ErrorKind::InvalidData);
  }
  if (text.find('\0') != std::string_view::npos) {
    return fail("carácter nulo en el texto", ErrorKind::InvalidData);
  }
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return fail(json_error_text(e), ErrorKind::InvalidData);
  }
  if (!ok) {
    return fail(reader.error().empty() ? std::string("JSON no válido") : reader.error(),
                ErrorKind::InvalidData);
  }
  return {};
}

}  // namespace kalondra::protocol
