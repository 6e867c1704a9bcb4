#pragma once
// Failures as values: an Error carries a chain of Spanish messages, the outermost context first,
// and a kind that callers may test without parsing text. Each layer adds its phrase with
// context() when it passes an error up.

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalondra {

enum class ErrorKind {
  Other,
  Io,           // operating system or transport failure
  EndOfStream,  // the other side finished before the expected bytes arrived
  Reset,        // the stream was reset or stopped by the other side
  Timeout,
  Tls,
  InvalidData,  // bytes that do not parse, bad UTF-8, oversize lines or records
  Protocol,     // a well-formed message that is not what this point of the exchange allows
  Denied,       // the other side refused (wrong password, refused connection)
  Cancelled,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other,
                 std::source_location where = std::source_location::current());

  // Puts `outer` in front of the chain. The kind stays that of the root cause.
  Error& context(std::string outer) &;
  Error&& context(std::string outer) &&;

  ErrorKind kind() const { return kind_; }
  const std::vector<std::string>& chain() const { return chain_; }  // outermost first
  const std::string& outermost() const { return chain_.front(); }
  const std::string& root() const { return chain_.back(); }
  std::source_location where() const { return where_; }

  // "a: b: c"
  std::string one_line() const;
  // "a\n\nCaused by:\n    b" for one cause; several are numbered "    0: b\n    1: c".
  std::string multi_line() const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
  std::source_location where_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other,
                                   std::source_location where = std::source_location::current()) {
  return std::unexpected<Error>(Error(std::move(message), kind, where));
}

// Adds a context phrase to the error of `r`, if any, and passes the result on.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) r.error().context(std::move(outer));
  return r;
}

}  // namespace kalondra
