// Compiled by the must-use check, never linked: with DROP unset every result
// is used or cast to void and the file must compile; with DROP=n the n-th
// kind of dropped result must stop the build.

#include <string>

#include "pemu/platform/error.hpp"
#include "pemu/platform/files.hpp"

namespace platform = pemu::platform;

platform::Result<void> step();
platform::Result<int> count();
platform::Expected<std::string, int> named();

void use() {
#if DROP == 1
    step();
#elif DROP == 2
    count();
#elif DROP == 3
    named();
#elif DROP == 4
    count().and_then([](int) -> platform::Result<void> { return {}; });
#elif DROP == 5
    count().transform([](int n) { return n + 1; });
#elif DROP == 6
    platform::read_file("/etc/hostname");
#else
    (void)step();
    (void)count();
    (void)named();
    (void)count().and_then([](int) -> platform::Result<void> { return {}; });
    (void)count().transform([](int n) { return n + 1; });
    (void)platform::read_file("/etc/hostname");
    if (auto n = count(); n) (void)*n;
#endif
}
