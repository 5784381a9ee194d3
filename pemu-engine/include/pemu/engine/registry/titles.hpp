#pragma once
// The registry's title rules: which text a terminal title or an agent's
// conversation title becomes on screen, which titles say nothing (the
// agent's name, the folder, a status word), when a conversation title may
// replace the current one, and the repair of titles stored by older rules.
// Everything here works on a record the caller holds under the registry lock.

#include <optional>
#include <string>
#include <string_view>

#include "pemu/proto/session/agent_kind.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine {

// A conversation title found in an agent's own store. `kind` prompt means the
// text is the conversation's first user message, so the prompt rules apply;
// any other kind is a title the agent keeps for the conversation.
struct ProviderTitle {
    std::string text;
    proto::TitleSource kind = proto::TitleSource::agent_reported;

    friend bool operator==(const ProviderTitle&, const ProviderTitle&) = default;
};

// The first non-blank line, from its first letter, digit or "_" on, without
// control characters, at most 160 characters, trimmed; none when nothing is
// left.
std::optional<std::string> normalize_agent_title(std::string_view text);

// A title the program set through the terminal, as the record shows it; none
// when it is empty, says nothing (generic) or, for Codex, reports a status.
std::optional<std::string> normalize_terminal_title_for(std::string_view title,
                                                        const proto::AgentKind& kind,
                                                        std::string_view folder);

// True when the title only repeats the working folder, the agent's name or,
// for Cursor, a status stamp.
bool is_generic_terminal_title(std::string_view title, const proto::AgentKind& kind,
                               std::string_view folder);

// One segment of a title that is a status word ("Working", "Ready", …)
// whatever its case and punctuation.
bool is_cursor_status_title(std::string_view segment);

// A status stamp in its compact form (lowercase letters and digits only).
bool is_cursor_status_stamp(std::string_view compact);

// Applies a title from the agent's conversation store; true when the title
// changed. `updatedAt` is the caller's.
bool apply_provider_title(proto::SessionRecord& record, const ProviderTitle& title);

// Brings a stored agent or terminal title under the current rules: a title
// that says nothing falls back to the kind's id. True when the record changed.
bool repair_persisted_agent_title(proto::SessionRecord& record);

}  // namespace pemu::engine
