// status-probe activity FILE: session records on standard input, one a line,
// each published as "session.updated" on a bus whose activity log is FILE;
// every delivered event is printed as one line
// {"seq":N,"event":NAME,"sessionId":ID,"params":P}. A line that is not a
// session record is reported on standard error and skipped (exit status 1 at
// the end).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "pemu/engine/events/event_bus.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/record/record.hpp"

namespace {

using namespace pemu;
using namespace std::chrono_literals;

void print(const engine::Event& event) {
    std::string line = "{\"seq\":" + std::to_string(event.seq) + ",\"event\":" + record::write_text(event.name);
    if (event.session) line += ",\"sessionId\":" + record::write_text(*event.session);
    line += ",\"params\":" + (event.payload ? *event.payload : std::string("null")) + "}\n";
    std::fputs(line.c_str(), stdout);
}

}  // namespace

namespace pemu::engine::probe {

int activity(const std::string& file) {
    engine::EventBus bus;
    if (auto enabled = bus.enable_activity_log(file); !enabled) {
        std::fprintf(stderr, "status-probe: activity history unavailable: %s\n", enabled.error().message.c_str());
        return 1;
    }
    auto stream = bus.subscribe(std::nullopt, engine::Filter());
    auto input = platform::read_all(STDIN_FILENO);
    if (!input) {
        std::fprintf(stderr, "status-probe: %s\n", input.error().message.c_str());
        return 1;
    }
    int status = 0;
    std::string_view rest = *input;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        auto record = record::read_bytes<proto::SessionRecord>(line);
        if (!record) {
            std::fprintf(stderr, "status-probe: %s\n", record.error().display().c_str());
            status = 1;
            continue;
        }
        bus.publish_encoded("session.updated", *record, record->id.value);
        while (auto event = stream.recv(0ms)) print(*event);
    }
    std::fflush(stdout);
    return status;
}

}  // namespace pemu::engine::probe
