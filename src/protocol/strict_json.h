#pragma once
// Strict reading of one JSON text through a SAX reader, shared by every JSON form that crosses
// the wire (messages, access control). Include only from .cpp files: it pulls in nlohmann-json.

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kalondra::protocol {

// The JSON library's description of `e`, without its "[json.exception.…] " prefix.
inline std::string json_error_text(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (const auto close = text.find("] "); close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  return std::string(text);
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
