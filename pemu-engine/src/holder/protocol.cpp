#include "pemu/engine/holder/protocol.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/record/record.hpp"
#include "pemu/term/replies.hpp"

namespace pemu::engine {

namespace rec = pemu::record;

// ---------------------------------------------------------------------------
// HolderError

namespace {

struct ErrorKindRow {
    std::string_view name;
    std::string_view prefix;
};

constexpr std::array<ErrorKindRow, 4> error_kinds = {{
    {"invalid_request", "holder request: "},
    {"transport", "holder transport: "},
    {"rejected", "holder rejected: "},
    {"launch", "holder launch: "},
}};

}  // namespace

std::string_view HolderError::name() const {
    return error_kinds[static_cast<std::size_t>(kind_)].name;
}

std::string HolderError::display() const {
    std::string out(error_kinds[static_cast<std::size_t>(kind_)].prefix);
    out += message_;
    return out;
}

// ---------------------------------------------------------------------------
// Record descriptions. Keys in the listed order; optional fields are left out
// when absent and read null as absent; unknown keys are ignored.

PEMU_ENUM(HolderOperation) {
    static const rec::EnumDesc d = rec::case_enum(
        "HolderOperation",
        {"stream", "output-stream", "write", "resize", "signal", "kill-tree", "stat"});
    return d;
}

PEMU_RECORD(HolderRequest) {
    static const rec::RecordDesc d = rec::Record<HolderRequest>("HolderRequest")
                                         .field("op", &HolderRequest::op)
                                         .field("streamVersion", &HolderRequest::stream_version)
                                         .field("data", &HolderRequest::data)
                                         .field("cols", &HolderRequest::cols)
                                         .field("rows", &HolderRequest::rows)
                                         .field("sig", &HolderRequest::sig)
                                         .field("lineProbe", &HolderRequest::line_probe)
                                         .field("resumeFrom", &HolderRequest::resume_from);
    return d;
}

PEMU_RECORD(HolderStat) {
    static const rec::RecordDesc d = rec::Record<HolderStat>("HolderStat")
                                         .field("childIdentity", &HolderStat::child_identity)
                                         .field("childPID", &HolderStat::child_pid)
                                         .field("alive", &HolderStat::alive)
                                         .field("logOffset", &HolderStat::log_offset)
                                         .field("foregroundPID", &HolderStat::foreground_pid)
                                         .field("cols", &HolderStat::cols)
                                         .field("rows", &HolderStat::rows)
                                         .field("epochOffset", &HolderStat::epoch_offset)
                                         .field("secretInput", &HolderStat::secret_input)
                                         .field("awaitingLine", &HolderStat::awaiting_line);
    return d;
}

PEMU_RECORD(HolderProcessSample) {
    static const rec::RecordDesc d = rec::Record<HolderProcessSample>("HolderProcessSample")
                                         .field("pid", &HolderProcessSample::pid)
                                         .field("startSec", &HolderProcessSample::start_sec);
    return d;
}

PEMU_RECORD(HolderResponse) {
    static const rec::RecordDesc d = rec::Record<HolderResponse>("HolderResponse")
                                         .field("ok", &HolderResponse::ok)
                                         .field("streamVersion", &HolderResponse::stream_version)
                                         .field("error", &HolderResponse::error)
                                         .field("stat", &HolderResponse::stat)
                                         .field("tree", &HolderResponse::tree)
                                         .field("startOffset", &HolderResponse::start_offset)
                                         .field("resumed", &HolderResponse::resumed);
    return d;
}

PEMU_RECORD(HolderLaunchSpec) {
    static const rec::RecordDesc d = rec::Record<HolderLaunchSpec>("HolderLaunchSpec")
                                         .field("sessionID", &HolderLaunchSpec::session_id)
                                         .field("socketPath", &HolderLaunchSpec::socket_path)
                                         .field("pidFilePath", &HolderLaunchSpec::pid_file_path)
                                         .field("logFilePath", &HolderLaunchSpec::log_file_path)
                                         .field("argv", &HolderLaunchSpec::argv)
                                         .field("cwd", &HolderLaunchSpec::cwd)
                                         .field("environment", &HolderLaunchSpec::environment)
                                         .field("cols", &HolderLaunchSpec::cols)
                                         .field("rows", &HolderLaunchSpec::rows)
                                         .field("diskCapacity", &HolderLaunchSpec::disk_capacity);
    return d;
}

PEMU_ENUM(HolderManagerOperation) {
    static const rec::EnumDesc d =
        rec::case_enum("HolderManagerOperation", {"ping", "launch", "shutdown-if-idle"});
    return d;
}

PEMU_RECORD(HolderManagerRequest) {
    static const rec::RecordDesc d = rec::Record<HolderManagerRequest>("HolderManagerRequest")
                                         .field("version", &HolderManagerRequest::version)
                                         .field("op", &HolderManagerRequest::op)
                                         .field("spec", &HolderManagerRequest::spec)
                                         .field("enginePID", &HolderManagerRequest::engine_pid);
    return d;
}

PEMU_RECORD(HolderManagerResponse) {
    static const rec::RecordDesc d = rec::Record<HolderManagerResponse>("HolderManagerResponse")
                                         .field("ok", &HolderManagerResponse::ok)
                                         .field("error", &HolderManagerResponse::error)
                                         .field("managerPID", &HolderManagerResponse::manager_pid);
    return d;
}

PEMU_ENUM(HolderExitReason) {
    static const rec::EnumDesc d = rec::case_enum("HolderExitReason", {"exited", "signaled"});
    return d;
}

PEMU_RECORD(HolderExitStatus) {
    static const rec::RecordDesc d = rec::Record<HolderExitStatus>("HolderExitStatus")
                                         .field("reason", &HolderExitStatus::reason)
                                         .field("code", &HolderExitStatus::code)
                                         .field("signal", &HolderExitStatus::signal);
    return d;
}

PEMU_RECORD(HolderChildRecord) {
    static const rec::RecordDesc d = rec::Record<HolderChildRecord>("HolderChildRecord")
                                         .field("childPID", &HolderChildRecord::child_pid)
                                         .field("childIdentity", &HolderChildRecord::child_identity)
                                         .field("epochOffset", &HolderChildRecord::epoch_offset);
    return d;
}

// ---------------------------------------------------------------------------
// The exit marker.

namespace {

constexpr std::string_view marker_prefix = HolderExitMarker::prefix;
constexpr std::size_t prefix_length = marker_prefix.size();  // 19
constexpr char esc = '\x1b';
constexpr char bel = '\x07';

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/' || c == '=';
}

// A whole prefix starts at `at`.
bool prefix_at(std::string_view bytes, std::size_t at) {
    return bytes.size() - at >= prefix_length && bytes.compare(at, prefix_length, marker_prefix) == 0;
}

// The length of the longest tail (2 to 18 bytes) that is a beginning of the
// prefix, else 1 for a final ESC, else 0.
std::size_t begun_tail(std::string_view bytes) {
    for (std::size_t n = std::min<std::size_t>(bytes.size(), prefix_length - 1); n >= 2; --n) {
        if (bytes.substr(bytes.size() - n) == marker_prefix.substr(0, n)) return n;
    }
    return !bytes.empty() && bytes.back() == esc ? 1 : 0;
}

// The next prefix whose "]" lies after `from`, or npos.
std::size_t next_candidate(std::string_view bytes, std::size_t from) {
    std::size_t k = from + 1;
    while (k < bytes.size()) {
        const void* hit = std::memchr(bytes.data() + k, ']', bytes.size() - k);
        if (hit == nullptr) return std::string_view::npos;
        k = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
        if (prefix_at(bytes, k - 1)) return k - 1;
        ++k;
    }
    return std::string_view::npos;
}

std::optional<HolderExitStatus> decode_status(std::string_view payload) {
    auto json = term::base64_decode(payload);
    if (!json || json->size() > HolderExitMarker::max_decoded) return std::nullopt;
    auto status = rec::read_bytes<HolderExitStatus>(*json);
    if (!status) return std::nullopt;
    return *status;
}

}  // namespace

bool HolderExitMarker::absent_from(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (next_candidate(bytes, 0) != std::string_view::npos) return false;
    // A "]" at index 0 has no byte before it, so it starts no candidate; the
    // search above begins at index 1 for the same reason.
    return begun_tail(bytes) == 0;
}

HolderExitMarker::Drained HolderExitMarker::drain(std::string& pending) {
    Drained result;
    const std::string_view bytes(pending);
    std::size_t p = 0;
    while (p < bytes.size()) {
        // The "]" is searched from p + 1, so a candidate starts at p or later.
        const std::size_t candidate = next_candidate(bytes, p);
        if (candidate == std::string_view::npos) {
            const std::string_view rest = bytes.substr(p);
            const std::size_t keep = begun_tail(rest);
            result.output.append(rest.substr(0, rest.size() - keep));
            p = bytes.size() - keep;
            break;
        }
        if (candidate > p) {
            result.output.append(bytes.substr(p, candidate - p));
            p = candidate;
        }
        const std::size_t remaining = bytes.size() - p;
        const std::size_t window_end = p + std::min(remaining, window);
        const std::size_t payload_begin = p + prefix_length;
        const std::size_t bel_at =
            bytes.substr(0, window_end).find(bel, payload_begin);
        const std::size_t payload_end = bel_at == std::string_view::npos ? window_end : bel_at;
        const std::string_view payload = bytes.substr(payload_begin, payload_end - payload_begin);
        if (!std::all_of(payload.begin(), payload.end(), is_base64_char)) {
            result.output.push_back(esc);
            p += 1;
            continue;
        }
        if (bel_at == std::string_view::npos) {
            if (remaining >= window) {
                result.output.push_back(esc);
                p += 1;
                continue;
            }
            break;  // a begun marker: wait for the rest
        }
        if (auto status = decode_status(payload)) {
            result.status = *status;
        } else {
            result.output.append(bytes.substr(p, bel_at + 1 - p));
        }
        p = bel_at + 1;
    }
    pending.erase(0, p);
    if (pending.capacity() >= shrink_capacity) {
        if (pending.empty()) {
            std::string().swap(pending);
        } else {
            pending.shrink_to_fit();
        }
    }
    return result;
}

std::string HolderExitMarker::encode(const HolderExitStatus& status) {
    const std::string json = rec::write_text(status);
    std::string out(marker_prefix);
    out += term::base64_encode(json);
    out.push_back(bel);
    return out;
}

// ---------------------------------------------------------------------------
// The child record file.

platform::Result<HolderChildRecord> HolderChildRecord::read(const std::string& path) {
    namespace files = platform::files;
    auto fd = files::open_read_no_follow(path);
    if (!fd) return std::unexpected(fd.error());
    auto facts = files::facts(fd->get());
    if (!facts) return std::unexpected(facts.error());
    if (facts->owner != files::effective_uid() || !facts->regular || facts->size > max_bytes) {
        return platform::fail(platform::ErrorKind::other,
                              "child record is not a private regular file");
    }
    auto bytes = files::read_up_to(fd->get(), max_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto record = rec::read_bytes<HolderChildRecord>(*bytes);
    if (!record) return platform::fail(platform::ErrorKind::other, record.error().display());
    return *record;
}

platform::Result<void> HolderChildRecord::write(const HolderChildRecord& record,
                                                const std::string& path) {
    namespace files = platform::files;
    std::filesystem::path temporary(path);
    temporary.replace_extension("child." + std::to_string(files::own_pid()));
    const std::string temporary_path = temporary.string();
    auto result = [&]() -> platform::Result<void> {
        const std::string json = rec::write_text(record);
        auto fd = platform::private_files::create(temporary_path);
        if (!fd) return std::unexpected(fd.error());
        platform::BufferedWriter writer(fd->get());
        if (auto written = writer.write(json); !written) return written;
        if (auto flushed = writer.flush(); !flushed) return flushed;
        if (auto synced = platform::full_sync(fd->get()); !synced) return synced;
        fd->reset();
        return files::rename(temporary_path, path);
    }();
    if (!result) files::remove_quietly(temporary_path);
    return result;
}

}  // namespace pemu::engine
