// Windows: a message posted to a window that is gone just fails; nothing to do.

#include "window/late_wakeups.h"

namespace kalondra::window {

void tolerate_late_wakeups() {}

}  // namespace kalondra::window
