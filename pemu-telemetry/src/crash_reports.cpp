/*
 * Finds new macOS crash reports of the project's own programs and records each as a "crash.report"
 * event. spawn_watcher runs scan in a loop on a detached thread; scan_with picks the files newer
 * than a stored watermark, parse turns each into a CrashReport, and report_fields turns that into
 * scrubbed event fields. The watermark file in the telemetry folder is the only state kept between
 * scans, and it moves after the events are recorded. Frames travel as text of the form
 * image!symbol+offset, which the signature code takes apart again.
 */
#include "pemu/telemetry/crash_reports.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <tuple>

#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/record/describe.hpp"
#include "pemu/telemetry/identity.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/redact.hpp"

namespace pemu::telemetry::crash_reports {
namespace fs = std::filesystem;

// A watermark file may also hold the positional form [N], so mtime_ms has to stay the first field.
PEMU_RECORD(Watermark) {
    static const record::RecordDesc d =
        record::Record<Watermark>("Watermark").field("mtime_ms", &Watermark::mtime_ms);
    return d;
}

namespace {

constexpr std::string_view watermark_name = "crash_watermark.json";
constexpr std::string_view exception_marker = "uncaught exception '";

// Passes a null object on as a null result, so lookups can be chained through parts that a report
// may lack.
const json::Value* member(const json::Value* object, std::string_view key) {
    return object != nullptr ? object->find(key) : nullptr;
}

// A string that is not empty.
std::optional<std::string> text(const json::Value* value) {
    const std::string* s = value != nullptr ? value->if_string() : nullptr;
    if (s == nullptr || s->empty()) return std::nullopt;
    return *s;
}

std::optional<std::uint64_t> unsigned_integer(const json::Value* value) {
    const json::Number* n = value != nullptr ? value->if_number() : nullptr;
    if (n == nullptr || !n->is_u64()) return std::nullopt;
    return n->u64();
}

// Accepts whole numbers held as signed or unsigned, as long as they fit: 18446744073709551615
// gives nullopt, and so does a fraction, instead of a wrapped or rounded code.
std::optional<std::int64_t> signed_integer(const json::Value* value) {
    const json::Number* n = value != nullptr ? value->if_number() : nullptr;
    if (n == nullptr) return std::nullopt;
    if (n->is_i64()) return n->i64();
    if (n->is_u64() && n->u64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n->u64());
    return std::nullopt;
}

// Undoes the front half of describe_frame: "AppKit!0x1f" gives "AppKit". Without a '!' the whole
// text is returned, because substr takes npos as the end.
std::string_view image_of(std::string_view description) {
    return description.substr(0, description.find('!'));
}

// Tells whether a frame belongs to the raising of an Objective-C exception and not to the code
// that raised it. A frame without a symbol, such as "AppKit!0x1f", never matches.
bool is_exception_machinery(std::string_view description) {
    const auto bang = description.find('!');
    if (bang == std::string_view::npos) return false;
    const std::string_view symbol = description.substr(bang + 1);
    if (symbol.starts_with("__exceptionPreprocess")) return true;
    for (std::string_view name : {"objc_exception_throw", "-[NSException raise]", "+[NSException raise:format:]",
                                  "+[NSException raise:format:arguments:]"}) {
        if (symbol == name) return true;
        // The equality test above has to come first: past it, a symbol that starts with the name
        // is longer, so the index is in range. The '+' starts the offset, so
        // "objc_exception_throw+56" matches but "objc_exception_throw_x+8" does not.
        if (symbol.starts_with(name) && symbol[name.size()] == '+') return true;
    }
    return false;
}

bool is_exception_name(std::string_view name) {
    if (name.empty() || name.size() > max_exception_name) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Looks through the string lists under asi for the first usable exception name. From "uncaught
// exception 'NSRangeException', reason: '...'" it takes NSRangeException and leaves the reason,
// which is free text, behind.
std::optional<std::string> uncaught_exception_name(const json::Value* asi) {
    const json::Object* object = asi != nullptr ? asi->if_object() : nullptr;
    if (object == nullptr) return std::nullopt;
    for (const auto& [key, value] : *object) {
        const json::Array* lines = value.if_array();
        if (lines == nullptr) continue;
        for (const json::Value& line : *lines) {
            const std::string* s = line.if_string();
            if (s == nullptr) continue;
            const auto at = s->find(exception_marker);
            if (at == std::string::npos) continue;
            const auto start = at + exception_marker.size();
            const auto end = s->find('\'', start);
            if (end == std::string::npos) continue;
            const std::string_view name(s->data() + start, end - start);
            // The quotes could enclose any text, so only ASCII letters, digits and underscores
            // within the length limit pass. A refused name does not end the search; the next line
            // is tried.
            if (is_exception_name(name)) return std::string(name);
        }
    }
    return std::nullopt;
}

// A missing value becomes an explicit null here and in optional_scrubbed, so every event carries
// the same keys.
Value optional_id(const std::optional<std::string>& value) {
    return value ? Value::text(value::id(*value)) : Value::null();
}

Value optional_scrubbed(const std::optional<std::string>& value) {
    return value ? Value::text(redact::scrub(*value)) : Value::null();
}

Value scrubbed_list(const std::vector<std::string>& items) {
    List out;
    out.reserve(items.size());
    for (const std::string& item : items) out.push_back(Value::text(redact::scrub(item)));
    return Value::list(std::move(out));
}

std::optional<std::uint64_t> mtime_ms(const fs::path& path) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    // A time before 1970 would wrap to a huge unsigned number and push the watermark past all
    // later reports. As 0 it is never above the watermark, so scan_with skips the file.
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(since_epoch.count());
}

std::optional<std::uint64_t> read_watermark(const std::string& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::nullopt;
    // The object, or its positional form [N].
    auto read = record::read_bytes<Watermark>(*bytes);
    if (!read) return std::nullopt;
    return read->mtime_ms;
}

}  // namespace

bool is_own_program(std::string_view name) noexcept {
    return std::find(programs.begin(), programs.end(), name) != programs.end();
}

// Builds "image!symbol+12" when the frame has a symbol, else "image!0x1000" for an imageOffset of
// 4096. An image index that is missing or out of range gives "?", and a missing offset counts as
// 0. image_of and is_exception_machinery rely on the '!' and '+' placed here.
std::string describe_frame(const json::Value& frame, const json::Array* images) {
    std::string image = "?";
    if (auto index = unsigned_integer(frame.find("imageIndex")); index && images != nullptr && *index < images->size()) {
        const json::Value* name = (*images)[*index].find("name");
        if (name != nullptr && name->if_string() != nullptr) image = *name->if_string();
    }
    const json::Value* symbol = frame.find("symbol");
    if (symbol != nullptr && symbol->if_string() != nullptr) {
        return image + "!" + *symbol->if_string() + "+" +
               std::to_string(unsigned_integer(frame.find("symbolLocation")).value_or(0));
    }
    // A 64-bit value needs at most 16 hex digits and the terminator, so 24 bytes cannot be cut
    // short.
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx",
                  static_cast<unsigned long long>(unsigned_integer(frame.find("imageOffset")).value_or(0)));
    return image + "!0x" + hex;
}

// An .ips report is two JSON documents: a header on the first line and the body after it. Text
// without a newline, or with either half unreadable, gives nullopt, as does a report of a program
// that is not ours. Other parts may be missing and just leave their fields empty.
std::optional<CrashReport> parse(std::string_view report_text) {
    const auto newline = report_text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    auto header = json::parse(platform::utf8::trim_white_space(report_text.substr(0, newline)));
    auto body = json::parse(report_text.substr(newline + 1));
    if (!header || !body) return std::nullopt;

    // An empty name counts as none, so the next choice is tried.
    std::optional<std::string> process;
    for (const json::Value* candidate : {body->find("procName"), header->find("name"), header->find("app_name")}) {
        process = text(candidate);
        if (process) break;
    }
    if (!process || !is_own_program(*process)) return std::nullopt;

    CrashReport report;
    report.process = std::move(*process);
    const json::Value* exception = body->find("exception");
    report.exception_type = text(member(exception, "type"));
    report.signal = text(member(exception, "signal"));
    report.subtype = text(member(exception, "subtype"));
    const json::Value* termination = body->find("termination");
    report.termination_indicator = text(member(termination, "indicator"));
    report.termination_namespace = text(member(termination, "namespace"));
    report.termination_code = signed_integer(member(termination, "code"));

    const json::Value* threads_value = body->find("threads");
    const json::Array* threads = threads_value != nullptr ? threads_value->if_array() : nullptr;
    report.crashed_thread = unsigned_integer(body->find("faultingThread"));
    const json::Value* crashed = nullptr;
    if (threads != nullptr) {
        // The index comes from the file, so it is checked against the list. If it is missing or
        // too large, the first thread marked as triggered is used; crashed_thread then keeps what
        // was read, so the event may have frames without a thread number.
        if (report.crashed_thread && *report.crashed_thread < threads->size()) {
            crashed = &(*threads)[*report.crashed_thread];
        } else {
            for (const json::Value& thread : *threads) {
                const json::Value* triggered = thread.find("triggered");
                if (triggered != nullptr && triggered->if_bool() != nullptr && *triggered->if_bool()) {
                    crashed = &thread;
                    break;
                }
            }
        }
    }
    const json::Value* images_value = body->find("usedImages");
    const json::Array* images = images_value != nullptr ? images_value->if_array() : nullptr;
    const json::Value* frames_value = member(crashed, "frames");
    if (const json::Array* frames = frames_value != nullptr ? frames_value->if_array() : nullptr) {
        for (const json::Value& frame : *frames) {
            const std::string described = describe_frame(frame, images);
            if (report.frames.size() < max_frames) report.frames.push_back(described);
            // Own frames have a separate limit, so one that lies deeper than max_frames is still
            // kept. The loop therefore stops early only when both lists are full.
            if (report.app_frames.size() < max_app_frames && is_own_program(image_of(described))) {
                report.app_frames.push_back(described);
            }
            if (report.frames.size() == max_frames && report.app_frames.size() == max_app_frames) break;
        }
    }
    const json::Value* backtrace_value = body->find("lastExceptionBacktrace");
    if (const json::Array* backtrace = backtrace_value != nullptr ? backtrace_value->if_array() : nullptr) {
        for (const json::Value& frame : *backtrace) {
            if (report.exception_frames.size() == max_exception_frames) break;
            report.exception_frames.push_back(describe_frame(frame, images));
        }
    }

    report.app_version = text(header->find("app_version"));
    if (!report.app_version) {
        report.app_version = text(member(body->find("bundleInfo"), "CFBundleShortVersionString"));
    }
    report.incident_id = text(header->find("incident_id"));
    report.timestamp = text(header->find("timestamp"));
    report.thread_name = text(member(crashed, "name"));
    // Threads without a name of their own are described by the dispatch queue they were running.
    if (!report.thread_name) report.thread_name = text(member(crashed, "queue"));
    report.objc_exception = uncaught_exception_name(body->find("asi"));
    return report;
}

// Picks the one frame that stands for the crash. The exception backtrace goes first, since it
// shows where the exception was raised, while the crashed thread may only show the abort that
// followed. Within a list the first frame of our own programs wins, else the top frame; with no
// frames at all the result is empty.
std::string CrashReport::signature() const {
    std::vector<std::string_view> thrown;
    for (const std::string& frame : exception_frames) {
        if (!is_exception_machinery(frame)) thrown.push_back(frame);
    }
    // Calls front() on the list, so both callers below must rule out an empty one first.
    const auto own_or_first = [](const auto& list) -> std::string {
        for (const auto& frame : list) {
            if (is_own_program(image_of(frame))) return std::string(frame);
        }
        return std::string(list.front());
    };
    if (!thrown.empty()) return own_or_first(thrown);
    if (frames.empty()) return {};
    return own_or_first(frames);
}

// crashed_at is the report file's modification time as passed by scan_with, while timestamp is the
// text from the report's header. Names and codes that act as identifiers go through value::id;
// free text and frames go through redact::scrub.
Fields report_fields(const CrashReport& report, std::uint64_t crashed_at_ms) {
    return {
        {"process", Value::text(value::id(report.process))},
        {"app_version", optional_id(report.app_version)},
        {"incident_id", optional_id(report.incident_id)},
        {"crashed_at", Value::u64(crashed_at_ms)},
        {"timestamp", optional_scrubbed(report.timestamp)},
        {"exception", optional_id(report.exception_type)},
        {"signal", optional_id(report.signal)},
        {"subtype", optional_scrubbed(report.subtype)},
        {"termination", optional_scrubbed(report.termination_indicator)},
        {"namespace", optional_id(report.termination_namespace)},
        {"code", report.termination_code ? Value::i64(*report.termination_code) : Value::null()},
        {"thread", report.crashed_thread ? Value::u64(*report.crashed_thread) : Value::null()},
        {"thread_name", optional_scrubbed(report.thread_name)},
        {"objc_exception", optional_id(report.objc_exception)},
        {"signature", Value::text(redact::scrub(report.signature()))},
        {"exception_frames", scrubbed_list(report.exception_frames)},
        {"app_frames", scrubbed_list(report.app_frames)},
        {"frames", scrubbed_list(report.frames)},
    };
}

// Records the reports newer than the watermark, oldest first, and returns how many were recorded.
// Without a readable watermark it looks back first_look_back_ms from now, or to 0 if now is
// smaller than that. A folder that cannot be opened gives 0 and leaves the watermark alone.
std::size_t scan_with(const std::string& reports_dir, const std::string& state_dir, const Recordfn& record_event,
                      std::uint64_t now) {
    const std::string watermark_path = telemetry_dir(state_dir) + "/" + std::string(watermark_name);
    const std::uint64_t watermark =
        read_watermark(watermark_path).value_or(now > first_look_back_ms ? now - first_look_back_ms : 0);

    struct Entry {
        std::uint64_t mtime;
        fs::path path;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(reports_dir, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // The checks below share ec, but a successful increment clears it, so one unreadable file
        // does not end the walk. If the walk itself fails, the entries found so far are still
        // handled.
        if (ec) break;
        const std::string name = platform::utf8::lossy(it->path().filename().string());
        if (!name.ends_with(".ips")) continue;
        // The dash keeps a longer program name from matching: for a program "abc", "abc-1.ips"
        // passes and "abcd-1.ips" does not. This only narrows the list; parse decides by the
        // process name inside the report.
        const bool ours = std::any_of(programs.begin(), programs.end(), [&](std::string_view program) {
            return name.size() > program.size() && name.starts_with(program) && name[program.size()] == '-';
        });
        if (!ours) continue;
        // A link is never followed: it could point anywhere.
        const auto status = fs::symlink_status(it->path(), ec);
        if (ec || !fs::is_regular_file(status)) continue;
        // Checked before the file is read, so the limit also bounds the memory that one report can
        // take.
        const auto size = fs::file_size(it->path(), ec);
        if (ec || size > max_report_bytes) continue;
        const auto mtime = mtime_ms(it->path());
        // Strictly newer, because the watermark is the time of the newest report already handled;
        // accepting an equal time would record that one again on every scan.
        if (!mtime || *mtime <= watermark) continue;
        entries.push_back({*mtime, it->path()});
    }
    // Directory order is unspecified, so sorting by time and then path makes the events come out
    // in a fixed order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return std::tie(a.mtime, a.path) < std::tie(b.mtime, b.path); });

    std::uint64_t newest = watermark;
    std::size_t recorded = 0;
    for (const Entry& entry : entries) {
        // Passed whether or not it reads: a broken report is not tried again.
        newest = std::max(newest, entry.mtime);
        auto bytes = platform::read_file(entry.path.string());
        if (!bytes || !platform::utf8::valid(*bytes)) continue;
        auto report = parse(*bytes);
        if (!report) continue;
        record_event(report_fields(*report, entry.mtime));
        ++recorded;
    }
    // Written only when it moved, so an idle scan leaves the file untouched. It comes after the
    // loop: if the process ends in between, the next scan records these reports again and does not
    // lose them. With a watermark of 1000, a good report at 1200 and a broken one at 1500, it
    // becomes 1500 and the result is 1.
    if (newest != watermark) {
        (void)platform::private_files::create_dir_all(telemetry_dir(state_dir));
        (void)platform::private_files::write(watermark_path, record::write_text(Watermark{newest}));
    }
    return recorded;
}

std::size_t scan(const std::string& reports_dir, const std::string& state_dir) {
    return scan_with(
        reports_dir, state_dir, [](Fields fields) { record("crash.report", Level::incident, std::move(fields)); },
        now_ms());
}

std::string reports_folder(const std::string& home) {
    return (fs::path(home) / "Library/Logs/DiagnosticReports").string();
}

void spawn_watcher(const std::string& home, const std::string& state_dir) {
    // Checked once, when the watcher is started; the loop does not ask again.
    if (!is_enabled()) return;
    try {
        // The thread is detached and outlives this call, so it holds its own copies of both paths
        // and not references to the arguments.
        std::thread([folder = reports_folder(home), state_dir] {
            platform::set_current_thread_name(thread_name);
            for (;;) {
                (void)scan(folder, state_dir);
                // Sleeping after the scan means the first one runs at once, and a slow scan delays
                // the next instead of overlapping it.
                std::this_thread::sleep_for(scan_interval);
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread the daemon goes on without crash reports.
    }
}

}  // namespace pemu::telemetry::crash_reports
