#pragma once
// Replaces the global allocation operators with ones that count, so a test
// can check how often a path allocates. Include it in exactly one source
// file of a test program (the replacements may be defined only once).

#include <cstdlib>
#include <new>

namespace pemu::test {

// Allocations made on this thread so far.
inline thread_local long allocations = 0;

inline void* counted_allocation(std::size_t n) {
    ++allocations;
    return std::malloc(n ? n : 1);
}

}  // namespace pemu::test

// Every form of the plain operators is replaced, so that each allocation is
// counted and freed by its own kind. They stay out of line: with one side
// inlined, g++ 12 at -O3 sees malloc() paired with operator delete (or
// operator new with free()) and reports a mismatch that is not one.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (void* p = pemu::test::counted_allocation(n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
    if (void* p = pemu::test::counted_allocation(n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return pemu::test::counted_allocation(n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return pemu::test::counted_allocation(n);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
