#include "pemu/wire/inline_image.hpp"

namespace pemu::proto {

PEMU_ENUM(InlineImageFormat) {
    static const record::EnumDesc d =
        record::case_enum("InlineImageFormat", {"png", "jpeg", "gif", "rgba", "rgb"});
    return d;
}

}  // namespace pemu::proto
