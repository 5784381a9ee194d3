// Plain text must not allocate per printed character: once a screen has its
// pages, a steady stream of output only allocates when whole pages turn over.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "pemu/term/grid/core.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Out of line: with one side inlined, g++ 12 sees malloc() paired with
// operator delete and reports a mismatch that is not one.
[[gnu::noinline]] void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace pemu::term {
namespace {

std::size_t allocations_while(const std::function<void()>& work) {
    const std::size_t before = g_allocations.load();
    work();
    return g_allocations.load() - before;
}

TEST(AllocationTest, AsciiOutputAllocatesOnlyPerPage) {
    for (const std::optional<std::uint64_t> budget :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>(4 << 20)}) {
        Core core = Core::with_layout(50, 200, 1000, budget);
        std::string line(150, 'x');
        line += "\r\n";
        std::string chunk;
        for (int i = 0; i < 100; ++i) chunk += line;
        // Warm up: the history fills and pages start to turn over.
        for (int i = 0; i < 20; ++i) core.input_bytes(chunk);
        std::size_t printed = 0;
        const std::size_t n = allocations_while([&] {
            for (int i = 0; i < 50; ++i) {
                printed += core.input_bytes(chunk).consumed;
                core.input_repeat(U'y', 500);
                core.input_ascii(std::string_view(line).substr(0, 100));
            }
        });
        // 5,000 lines at 32 rows a page: at most a few allocations a page.
        EXPECT_LT(n, 1000u) << "allocations for " << printed << " bytes";
        EXPECT_GT(printed, 700'000u);
    }
}

TEST(AllocationTest, WideTextAllocatesOnlyPerPage) {
    Core core = Core::with_layout(50, 200, 0);
    std::string line;
    for (int i = 0; i < 90; ++i) line += "\xe4\xb8\x80";
    line += "\r\n";
    for (int i = 0; i < 200; ++i) core.input_bytes(line);
    const std::size_t n = allocations_while([&] {
        for (int i = 0; i < 2000; ++i) core.input_bytes(line);
    });
    EXPECT_LT(n, 200u);
}

}  // namespace
}  // namespace pemu::term
