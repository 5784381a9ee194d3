#pragma once
// What a live session's view adds to its stored record whenever the record
// is read, listed or written: status, its evidence and detail, progress,
// the turn marks, and for plain shells what runs in front and where.

#include <optional>
#include <string>

#include "pemu/engine/session/view.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine {

// `home`: the daemon's home folder, the one folder a shell's title shows as "~".
void fold_session_view(proto::SessionRecord& record, const SessionView& view,
                       const std::optional<std::string>& home);

}  // namespace pemu::engine
