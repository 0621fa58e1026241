#pragma once
// Gives the memory that the allocator holds free back to the system. A pass over hundreds of
// projects allocates and frees megabytes (Git's output, coroutine frames, records); the C
// library keeps freed pages for reuse, so an idle daemon would otherwise stay at the size of
// its busiest moment.

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace cairnfield {

inline void returnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace cairnfield
