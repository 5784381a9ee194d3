// Remote sessions in the registry: taking one up again at start-up, and
// reconnecting one whose channel failed.

#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/registry/registered_session.hpp"

namespace pemu::engine {

using platform::Error;
using platform::ErrorKind;
using Case = proto::SessionStatus::Case;

// Takes a remote session up under a record that must already exist; no record is inserted here.
// live_ is written only after the session was adopted, so each earlier return leaves it without a
// new entry.
platform::Result<std::string> Registry::adopt_remote(const SessionSpec& spec, const RemoteAdoptSpec& remote) {
    const auto found = records_.find(spec.session_id);
    if (found == records_.end()) {
        return std::unexpected(Error::make(ErrorKind::not_found, "session " + spec.session_id + " has no record"));
    }
    if (auto unowned = ensure_unowned(spec.session_id); !unowned) return std::unexpected(unowned.error());
    const proto::SessionRecord& record = found->second;
    std::optional<PersistedStatus> seed;
    // A record that says exited gives no seed, so the old end is not carried into the session
    // taken up now. Any other status goes in together with its needs_input.
    if (record.status.which != Case::exited) seed = PersistedStatus{record.status, record.needs_input};
    Manifests shared_manifests = manifests();
    if (!shared_manifests) shared_manifests = std::make_shared<const detect::ManifestEngine>();
    auto session = Session::adopt_remote_with_status(spec, remote, std::move(shared_manifests), std::move(seed));
    if (!session) return std::unexpected(session.error());
    live_.insert_or_assign(spec.session_id, register_session(std::move(*session)));
    close_completed_views(spec.session_id);
    return spec.session_id;
}

platform::Result<RemoteRestart> Registry::reconnect_remote(std::string_view id, const LiveSession* owner,
                                                           const std::optional<proto::RemoteProcessExited>& ended) {
    const auto it = live_.find(id);
    if (it == live_.end()) return std::unexpected(Error::make(ErrorKind::not_found, "no session " + std::string(id)));
    // The owner is compared by address and not dereferenced. If the id was registered anew since
    // the caller took its pointer, live_ holds another object, and the restart would hit a session
    // the caller never meant.
    if (it->second.get() != owner) {
        return std::unexpected(Error::make(ErrorKind::other, "session owner changed during reconnect"));
    }
    const std::shared_ptr<Session> session = engine_session(it->second);
    if (!session) return std::unexpected(Error::make(ErrorKind::other, "session has no remote transport"));
    Manifests shared_manifests = manifests();
    if (!shared_manifests) shared_manifests = std::make_shared<const detect::ManifestEngine>();
    // The Session object and its live_ entry stay in place, so nothing is registered again after
    // the restart.
    return session->restart_failed_remote(std::move(shared_manifests), ended);
}

}  // namespace pemu::engine
