// The byte-string convention of the read answers from a shell:
//
//   proto-probe b64 enc   bytes on standard input; prints their Base64 form
//                         and a line feed
//   proto-probe b64 dec   Base64 text on standard input (taken exactly, no
//                         line break allowed); prints the bytes alone, or the
//                         decoder's sentence and a line feed with status 1
//
// Reached through pemu::probe::methods::run(argc, argv), which answers
// nothing for any other command.
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pemu/proto/methods/base64_bytes.hpp"
#include "stdin_text.hpp"

namespace pemu::probe::methods {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<int> run(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "b64") return std::nullopt;
    const std::string_view how = argv[2];
    if (how == "enc") {
        const std::string text = proto::base64_bytes::encode(bytes_of(read_all_stdin()));
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
    }
    if (how == "dec") {
        auto bytes = proto::base64_bytes::decode(read_all_stdin());
        if (!bytes) {
            std::printf("%.*s\n", static_cast<int>(bytes.error().size()), bytes.error().data());
            return 1;
        }
        std::fwrite(bytes->data(), 1, bytes->size(), stdout);
        return 0;
    }
    return std::nullopt;
}

}  // namespace pemu::probe::methods
