/*
 * Tunes glibc's malloc for the whole process; a count or size outside the accepted range changes
 * nothing, and what mallopt and malloc_trim return is ignored.
 */
#include "pemu/platform/allocator.hpp"

#include <malloc.h>

namespace pemu::platform::allocator {

void limit_arenas(int count) {
    if (count > 0) (void)::mallopt(M_ARENA_MAX, count);
}

void map_blocks_from(std::size_t bytes) {
    if (bytes == 0 || bytes > (1u << 30)) return;
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes));
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace pemu::platform::allocator
