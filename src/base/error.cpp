#include "base/error.h"

#include <cstdio>

namespace kalondra {

Error::Error(std::string message, ErrorKind kind, std::source_location where)
    : chain_{std::move(message)}, kind_(kind), where_(where) {}

Error& Error::context(std::string outer) & {
  chain_.insert(chain_.begin(), std::move(outer));
  return *this;
}

Error&& Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string Error::one_line() const {
  std::string out = chain_.front();
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::multi_line() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    out += chain_[1];
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "\n%5zu: ", i - 1);
    out += number;
    out += chain_[i];
  }
  return out;
}

}  // namespace kalondra
