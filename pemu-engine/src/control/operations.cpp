#include "pemu/engine/control/operations.hpp"

namespace pemu::engine::control::operations {

proto::ControlError storage_error() {
    return {
        "operation_storage_unavailable",
        "operation storage unavailable; inspect the original operation rather than retrying with a "
        "new identity"};
}

}  // namespace pemu::engine::control::operations
