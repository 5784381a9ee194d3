#pragma once
// The answer every durable operation store gives for a failure of its
// database: the caller must look at the original operation, not retry it
// under a new identity.

#include "pemu/proto/control/control_error.hpp"

namespace pemu::engine::control::operations {

proto::ControlError storage_error();

}  // namespace pemu::engine::control::operations
