#include "features/features.h"

#include <algorithm>
#include <cstdlib>

namespace kalondra::features {

namespace {

// Everything this build implements.
const List& implemented() {
  static const List list = {std::string(kClipboard), std::string(kImageControl),
                            std::string(kCpace), std::string(kVp9)};
  return list;
}

}  // namespace

bool is_feature_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

List parse(std::string_view text) {
  text = text.substr(0, kMaxText);
  List list;
  std::size_t at = 0;
  while (at < text.size() && list.size() < kMaxNames) {
    const std::size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = text.substr(start, end - start);
    if (is_feature_name(token)) list.emplace_back(token);
    at = end;
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::string format(const List& list) {
  std::string out;
  for (const auto& name : list) {
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

List offered() {
  if (const char* chosen = std::getenv("KALONDRA_FEATURES")) {
    return chosen == kOfferNothing ? List{} : parse(chosen);
  }
  return implemented();
}

bool Agreement::has(std::string_view name) const {
  return std::find(on.begin(), on.end(), name) != on.end();
}

Agreement agree(const List& own, const std::optional<List>& peer, Side side) {
  Agreement agreement;
  if (!peer) return agreement;
  const List mine = parse(format(own));  // the same normal form the peer reads ours in
  for (const auto& name : mine) {
    const bool known =
        std::find(implemented().begin(), implemented().end(), name) != implemented().end();
    if (known && std::find(peer->begin(), peer->end(), name) != peer->end()) {
      agreement.on.push_back(name);
    }
  }
  if (agreement.on.empty()) return agreement;
  const List& caller = side == Side::Caller ? mine : *peer;
  const List& callee = side == Side::Caller ? *peer : mine;
  agreement.binding = "caller:" + format(caller) + "|callee:" + format(callee);
  return agreement;
}

}  // namespace kalondra::features
