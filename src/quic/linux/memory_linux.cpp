// Linux: glibc keeps freed memory in its arenas; malloc_trim hands the unused pages back.

#include <malloc.h>

#include "quic/memory.h"

namespace kalondra::quic {

void give_back_free_memory() { malloc_trim(0); }

}  // namespace kalondra::quic
