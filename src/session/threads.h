#pragma once
// Waiting for plain threads from a task without holding up a runtime thread.

#include <thread>
#include <vector>

#include "base/byte_stream.h"

namespace kalondra::session {

// Joins every joinable thread of `threads` on a helper thread; resumes when all have ended.
Task<void> join_elsewhere(std::vector<std::thread> threads);

}  // namespace kalondra::session
