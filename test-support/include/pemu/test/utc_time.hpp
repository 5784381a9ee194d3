#pragma once

// The current time (or a time before it) in the ISO 8601 form agents write
// into their transcripts: "2026-01-02T03:04:05Z", always UTC.

#include <ctime>
#include <string>

namespace pemu::test {

inline std::string utc_stamp(long seconds_ago = 0) {
    const std::time_t t = std::time(nullptr) - seconds_ago;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace pemu::test
