#pragma once
// UTF-8 checks for text that comes from outside: files, program arguments.

#include <filesystem>
#include <string>
#include <string_view>

namespace kalondra::platform {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `text` with every byte that is not part of well-formed UTF-8, and every control character,
// written as "\xHH", so that it can be shown on a console safely.
std::string printable(std::string_view text);

// Paths as UTF-8 text and back, the same on every system (a plain path.string() would use the
// ANSI code page on Windows).
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace kalondra::platform
