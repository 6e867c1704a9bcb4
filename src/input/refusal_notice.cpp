#include "input/refusal_notice.h"

namespace kalondra::input {

namespace {

constexpr std::uint32_t kSystemLevel = 0x4000;  // SECURITY_MANDATORY_SYSTEM_RID

}  // namespace

std::optional<std::string> RefusalNotice::after(const std::optional<Error>& refusal) {
  if (!refusal) {
    said_.reset();
    return std::nullopt;
  }
  std::string text = refusal->one_line();
  if (said_ == text) return std::nullopt;
  said_ = text;
  return "no se pudo aplicar la entrada: " + text;
}

bool foreground_outranks(std::optional<std::uint32_t> foreground,
                         std::optional<std::uint32_t> own) {
  if (!own) return false;
  if (!foreground) return *own < kSystemLevel;
  return *foreground > *own;
}

}  // namespace kalondra::input
