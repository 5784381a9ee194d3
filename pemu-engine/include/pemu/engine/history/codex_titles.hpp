#pragma once
// The titles Codex keeps for its threads: in its SQLite state databases and
// in its session index file.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::history {

// A title from an agent's store, cleaned; `source` is `prompt` when it is
// in fact the conversation's first user message.
struct ProviderTitle {
    std::string text;
    proto::TitleSource source = proto::TitleSource::agent_reported;
    friend bool operator==(const ProviderTitle&, const ProviderTitle&) = default;
};

// The titles of the given thread ids that the newest 16 state databases
// or the session index hold; ids without one are left out.
std::map<std::string, ProviderTitle> profile_codex_title_details(
    const proto::AgentAccountProfile* profile, const std::filesystem::path& home,
    const std::vector<std::string>& ids);

}  // namespace pemu::engine::history
