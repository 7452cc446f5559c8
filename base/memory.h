// Freed heap memory, given back to the system.
#pragma once

#include <chrono>

#include "base/runtime.h"

namespace dc::memory {

// Returns the pages of the heap's free memory to the system. glibc keeps memory freed inside its arenas
// resident (a picture buffer freed below one still in use, say) and gives back only the top of the heap;
// without this the resident size of a long broadcast follows its peaks, never its use.
void release_free();

// Runs release_free() on the runtime's blocking pool every `period`, until the runtime shuts down.
void release_free_every(Runtime& runtime, std::chrono::steady_clock::duration period);

}  // namespace dc::memory
