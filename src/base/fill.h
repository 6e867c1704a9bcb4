#pragma once
// fill("conectando con {}", addr): the message templates of the system, "{}" replaced by each
// argument in turn. Numbers are written in decimal; "{:04}" pads a number to four digits.
// (g++ 12 has no <format>; this covers the two forms our texts use.)

#include <concepts>
#include <string>
#include <string_view>

namespace kalondra {

namespace detail {
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return s; }
inline std::string to_text(char c) { return std::string(1, c); }
template <std::integral T>
std::string to_text(T n) {
  return std::to_string(n);
}

void fill_one(std::string& out, std::string_view& tmpl, const std::string& value);
}  // namespace detail

template <class... Args>
std::string fill(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(args));
  (detail::fill_one(out, tmpl, detail::to_text(args)), ...);
  out.append(tmpl);
  return out;
}

}  // namespace kalondra
