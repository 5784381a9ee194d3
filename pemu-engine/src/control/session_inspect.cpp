// session.process_info and session.list_dir: the slow reads run without the
// registry lock, and both looks at the registry only try it, so a busy
// registry answers at once instead of queueing inspections behind it.

#include <chrono>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_marks.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/proto/process/process_facts.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlError;
using platform::ErrorKind;
using namespace std::chrono_literals;

// What the first look found: the session's host as its record held it, and
// the reader of its live session.
struct FirstLook {
    // Kept to be compared with the record at the second look; empty when the record names no host.
    std::optional<std::string> host;
    // Obtained under the lock but used after its release. Its shared state also identifies the
    // session at the second look.
    ProcessFactsReader reader;
};

// Each caller passes its own busy code, so a client can tell which method to retry. A missing
// record gives not_found, while a record whose session is not running, such as an ended one, gives
// process_unavailable. The lock is released on return.
std::expected<FirstLook, ControlError> first_look(const HandlerContext& server, const std::string& id,
                                                  proto::ControlCode busy_code) {
    RegistryMutex::TryResult why{};
    auto guard = server.registry()->try_lock(&why);
    if (!guard) {
        if (why == RegistryMutex::TryResult::poisoned) return std::unexpected(poisoned());
        return fail(busy_code, "Session registry is busy");
    }
    auto record = (*guard)->record(id);
    if (!record) return fail(proto::ControlCode::not_found, id);
    auto session = running_session((*guard)->get(id));
    if (!session) return fail(proto::ControlCode::process_unavailable, "Session has no live owner");
    return FirstLook{record->host, session->process_facts_reader()};
}

// Whether the session is still the one that was read: the same live
// session, running, with its record and host unchanged.
bool same_session(const Registry& registry, const std::string& id, const FirstLook& look) {
    // The shared state is compared, not just the id: a session relaunched under the same id has a
    // new one, so facts read from the old process are turned down.
    auto session = engine_session(registry.get(id));
    if (!session || session->shared() != look.reader.shared()) return false;
    const Shared& shared = *session->shared();
    // The same object may have ended or been told to stop during the read, so identity alone is
    // not enough.
    if (shared.exited.load() || shared.stop_requested.load()) return false;
    auto record = registry.record(id);
    // Two empty hosts compare equal, so a session without a host passes.
    return record && record->host == look.host;
}

// would_block maps to the same code that a busy registry gives, so a client handles both in one
// way. Kinds not listed become unavailable.
proto::ControlCode facts_code(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::would_block:
            return proto::ControlCode::process_facts_busy;
        case ErrorKind::timed_out:
            return proto::ControlCode::process_facts_timeout;
        case ErrorKind::unsupported:
            return proto::ControlCode::process_facts_unsupported;
        default:
            return proto::ControlCode::process_facts_unavailable;
    }
}

// Unlike the facts read, a listing takes a query from the client, so invalid_input is reported as
// invalid_params.
proto::ControlCode listing_code(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::would_block:
            return proto::ControlCode::list_dir_busy;
        case ErrorKind::invalid_input:
            return proto::ControlCode::invalid_params;
        case ErrorKind::timed_out:
            return proto::ControlCode::list_dir_timeout;
        case ErrorKind::unsupported:
            return proto::ControlCode::list_dir_unsupported;
        default:
            return proto::ControlCode::list_dir_unavailable;
    }
}

}  // namespace

// Looks at the registry, reads without it, then looks again before answering, because the session
// may have ended or been replaced during the read.
MethodResult session_process_info(const HandlerContext& server, const proto::SessionIdParams& request) {
    const std::string& id = request.session_id.value;
    // Set before the first look, so one second covers both looks and the read together, not each
    // step.
    const platform::Deadline deadline = std::chrono::steady_clock::now() + 1s;

    auto look = first_look(server, id, proto::ControlCode::process_facts_busy);
    if (!look) return std::unexpected(std::move(look.error()));
    auto facts = look->reader.read(deadline);
    if (!facts) return fail(facts_code(facts.error().kind), facts.error().message);

    RegistryMutex::TryResult why{};
    auto guard = server.registry()->try_lock(&why);
    if (!guard) {
        if (why == RegistryMutex::TryResult::poisoned) return std::unexpected(poisoned());
        return fail(proto::ControlCode::process_facts_busy, "Session registry is busy");
    }
    if (!same_session(**guard, id, *look)) {
        return fail(proto::ControlCode::stale_session, "Session changed during process inspection");
    }
    // Checked again because the second look also takes time: a read done at 0.99 s followed by a
    // look ending at 1.01 s is answered as a timeout.
    if (!platform::unix_socket::remaining(deadline)) {
        return fail(proto::ControlCode::process_facts_timeout,
                    "Process inspection deadline expired");
    }
    // The time is that of the answer, taken after the read and both checks, not of the start of
    // the read.
    return encode(proto::SessionProcessInfo{request.session_id, look->host, proto::DateMillis::now(),
                                            std::move(*facts)});
}

MethodResult session_list_dir(const HandlerContext& server, const proto::SessionListDirParams& request) {
    const std::string& id = request.session_id.value;
    // Bounds the listing itself; it is not checked again after the second look.
    const platform::Deadline deadline = std::chrono::steady_clock::now() + 3s;

    auto look = first_look(server, id, proto::ControlCode::list_dir_busy);
    if (!look) return std::unexpected(std::move(look.error()));
    // Only sessions on another host are listed here: a local session's
    // folders are the client's own to list.
    auto listed = look->reader.list_dir(request.query, deadline);
    if (!listed) return fail(listing_code(listed.error().kind), listed.error().message);

    RegistryMutex::TryResult why{};
    auto guard = server.registry()->try_lock(&why);
    // A lock that could not be had counts as a changed session, since the listing cannot be
    // confirmed. The order of the two tests matters: the guard may be dereferenced only once it is
    // known to be held.
    if (!guard || !same_session(**guard, id, *look)) {
        return fail(proto::ControlCode::stale_session, "Session changed during the directory listing");
    }
    // The host from the first look is still right, as same_session has just compared it with the
    // record. A failure carried inside the listing is passed on within a successful answer, so
    // clients must look at that field too.
    return encode(proto::SessionListDirResult{request.session_id, look->host, std::move(listed->cwd),
                                              std::move(listed->path), std::move(listed->entries),
                                              listed->truncated, std::move(listed->failure)});
}

}  // namespace pemu::engine::control
