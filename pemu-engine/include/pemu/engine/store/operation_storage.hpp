#pragma once
// The answer every durable operation store of the daemon (spawn operations,
// tasks, schedules) gives for a failure of its database.

#include "pemu/proto/control/control_error.hpp"

namespace pemu::engine::control::operations {

// The caller must look at the original operation, not retry it under a new
// identity. What the database said is not passed on.
proto::ControlError storage_error();

}  // namespace pemu::engine::control::operations
