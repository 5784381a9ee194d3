#include "pemu/remote/build.hpp"

#include "pemu/remote/build_id.hpp"

namespace pemu::remote {
namespace {

constexpr bool well_formed_build_id(std::string_view id) {
    constexpr std::string_view suffix = "-core-v2";
    if (id.size() != 48 || !id.ends_with(suffix)) return false;
    for (const char c : id.substr(0, 40)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

constexpr std::string_view generated_build_id = PEMU_REMOTE_BUILD_ID;
static_assert(well_formed_build_id(generated_build_id),
              "the build id must be 40 lower-case hexadecimal digits and -core-v2");

}  // namespace

const std::string_view build_id = generated_build_id;

}  // namespace pemu::remote
