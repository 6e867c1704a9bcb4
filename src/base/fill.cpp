#include "base/fill.h"

namespace kalondra::detail {

void fill_one(std::string& out, std::string_view& tmpl, const std::string& value) {
  const auto open = tmpl.find('{');
  if (open == std::string_view::npos) return;
  const auto close = tmpl.find('}', open);
  if (close == std::string_view::npos) return;
  out.append(tmpl.substr(0, open));
  const auto format = tmpl.substr(open + 1, close - open - 1);
  if (format == ":04" && value.size() < 4 && !value.empty() && value[0] != '-') {
    out.append(4 - value.size(), '0');
  }
  out.append(value);
  tmpl.remove_prefix(close + 1);
}

}  // namespace kalondra::detail
