#pragma once
// Moving a Claude Code transcript from one account's config home to
// another's: where a transcript lives, reading it and installing it safely,
// and the checks that it is complete and belongs to the conversation. Never
// a symbolic link followed, never a folder or file of another user, never
// more than 64 MiB, never a destination history overwritten that is not a
// prefix of the new one, never a half-written transcript in place.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::remote {
class FixedScriptRunner;
}
namespace pemu::proto {
struct HostEntry;
}

namespace pemu::engine::control::account_handoff {

template <class T>
using Answer = std::expected<T, proto::ControlError>;

inline constexpr std::size_t max_transcript_bytes = 64 * 1024 * 1024;
inline constexpr std::string_view staging_prefix = ".pemu-account-";

inline constexpr std::string_view conflict_text =
    "The destination account has a different version of this conversation. Choose another profile; its "
    "history will not be overwritten.";
inline constexpr std::string_view not_saved_text =
    "The saved Claude conversation could not be found. Wait for Claude to save it, then try again.";

// 1 to 255 bytes, not "." or "..", no control character, "/" or "\".
bool safe_component(std::string_view text);

// One transcript: root / "projects" / project / conversation + ".jsonl".
struct Location {
    std::filesystem::path root;
    std::string project;
    std::string conversation;

    static Answer<Location> make(const std::filesystem::path& root, std::string_view project,
                                 std::string_view conversation);
    // The session's saved transcript inside the source account's home.
    static Answer<Location> source(const std::filesystem::path& home, const proto::SessionRecord& record,
                                   std::string_view conversation);
    std::filesystem::path path() const;
};

// Whether root, its "projects" and the project folder all exist (made
// owner-only first with `create`); each must be a folder of the user, not
// a link.
Answer<bool> check_directories(const Location& location, bool create);

// The transcript's bytes on this computer; none when it does not exist.
Answer<std::optional<std::string>> read_local(const Location& location);
// Replaces the destination whole with `bytes` through a staging file in the
// project folder, or leaves it as it was; no staging file outlives the call.
Answer<void> install_local(const Location& location, std::string_view bytes);

// The same on an SSH host, through fixed scripts whose values travel on
// their standard input; a read's reply is found after the envelope marker.
inline constexpr std::string_view envelope_marker = "\x1ePEMU-ACCOUNT-TRANSCRIPT\n";
extern const std::string_view remote_read_script;
extern const std::string_view remote_install_script;
Answer<std::optional<std::string>> read_remote(const Location& location, const proto::HostEntry& host,
                                               remote::FixedScriptRunner& runner);
Answer<void> install_remote(const Location& location, std::string_view bytes, const proto::HostEntry& host,
                            remote::FixedScriptRunner& runner);

// Where the transcripts of a hand-off live: this computer, or a host
// through its fixed scripts when `host` and `runner` are both given.
struct Storage {
    const proto::HostEntry* host = nullptr;
    remote::FixedScriptRunner* runner = nullptr;

    Answer<std::optional<std::string>> read(const Location& location) const;
    Answer<void> install(const Location& location, std::string_view bytes) const;
};

Answer<void> validate_transcript(std::string_view bytes, std::string_view conversation);
Answer<void> compatible_destination(const std::optional<std::string>& existing, std::string_view bytes);

}  // namespace pemu::engine::control::account_handoff

namespace pemu::engine::control {

// session.continue_with_account: the session's Claude Code conversation
// copied to another saved account and resumed there, same session.
MethodResult session_continue_account(const HandlerContext& server, const proto::ContinueAccountParams& params);

}  // namespace pemu::engine::control
