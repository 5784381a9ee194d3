// The checkpoint loader must survive any bytes: no crash, no read outside
// the input, no allocation beyond a small multiple of it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pemu/engine/checkpoint/binary_plist.hpp"
#include "pemu/engine/checkpoint/screen_checkpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto top = pemu::engine::plist::read(bytes)) {
        (void)pemu::engine::plist::write(*top);
    }
    (void)pemu::engine::ScreenCheckpoint::parse(bytes);
    return 0;
}
