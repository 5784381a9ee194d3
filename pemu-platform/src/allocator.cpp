#include "pemu/platform/allocator.hpp"

#include <malloc.h>

namespace pemu::platform::allocator {

void limit_arenas(int count) {
    if (count > 0) (void)::mallopt(M_ARENA_MAX, count);
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace pemu::platform::allocator
