/*
 * Builds the shared error for a failed store, warning that a retry under a new identity could
 * repeat the operation.
 */
#include "pemu/engine/store/operation_storage.hpp"

namespace pemu::engine::control::operations {

proto::ControlError storage_error() {
    return {
        proto::ControlCode::operation_storage_unavailable,
        "operation storage unavailable; inspect the original operation rather than retrying with a "
        "new identity"};
}

}  // namespace pemu::engine::control::operations
