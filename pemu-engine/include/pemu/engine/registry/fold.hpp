#pragma once
// What a live session's view adds to its stored record whenever the record
// is read, listed or written: status, its evidence and detail, progress,
// the turn marks, and for plain shells what runs in front and where.

#include "pemu/engine/session/view.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine {

void fold_session_view(proto::SessionRecord& record, const SessionView& view);

}  // namespace pemu::engine
