// The schedule, task and search records from any bytes: the first byte picks
// the record, the rest is its JSON. Never crash; a record that reads writes
// back and reads again to the same record, from text and from a value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/proto/schedules/schedules.hpp"
#include "pemu/proto/search/search.hpp"
#include "pemu/proto/tasks/tasks.hpp"
#include "pemu/record/record.hpp"

namespace {

using namespace pemu;

template <class T>
void check(std::string_view input) {
    auto from_bytes = record::read_bytes<T>(input);
    if (auto parsed = json::parse(input)) (void)record::read_value<T>(*parsed);
    if (!from_bytes) return;
    const std::string text = record::write_text(*from_bytes);
    if (record::write_count(*from_bytes) != text.size()) std::abort();
    auto again = record::read_bytes<T>(text);
    if (!again || !(*again == *from_bytes) || record::write_text(*again) != text) std::abort();
    auto from_value = record::read_value<T>(record::write_value(*from_bytes));
    if (!from_value || !(*from_value == *from_bytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pemu::proto;
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 16) {
        case 0: check<ScheduleRecord>(input); break;
        case 1: check<ScheduleSpec>(input); break;
        case 2: check<ScheduleWhen>(input); break;
        case 3: check<ScheduleRun>(input); break;
        case 4: check<ScheduledRunInfo>(input); break;
        case 5: check<ScheduleUpdateParams>(input); break;
        case 6: check<ScheduleListResult>(input); break;
        case 7: check<TaskRecord>(input); break;
        case 8: check<TaskSubmitParams>(input); break;
        case 9: check<TaskListParams>(input); break;
        case 10: check<TaskReportParams>(input); break;
        case 11: check<GlobalSearchParams>(input); break;
        case 12: check<FindHistoryParams>(input); break;
        case 13: check<GlobalSearchResult>(input); break;
        case 14: check<FindHistoryResult>(input); break;
        default: check<TaskGetParams>(input); break;
    }
    return 0;
}
