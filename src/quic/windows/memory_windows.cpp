// Windows: the heap returns large free blocks by itself; nothing to do.

#include "quic/memory.h"

namespace kalondra::quic {

void give_back_free_memory() {}

}  // namespace kalondra::quic
