// The byte-string convention of the read answers from a shell:
//
//   proto-probe b64 enc   bytes on standard input; prints their Base64 form
//                         and a line feed
//   proto-probe b64 dec   Base64 text on standard input (taken exactly, no
//                         line break allowed); prints the bytes alone, or the
//                         decoder's sentence and a line feed with status 1
//   proto-probe key-event a SendKeyParams value on standard input; prints
//                         {"key":…,"text":…} (text null when the key types
//                         nothing), or the refusal and status 1
//
// Reached through pemu::probe::methods::run(argc, argv), which answers
// nothing for any other command.
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/proto/methods/base64_bytes.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "stdin_text.hpp"

namespace pemu::probe::methods {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

int fail(std::string_view text) {
    std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
    return 1;
}

int key_event() {
    auto value = json::parse(read_all_stdin());
    if (!value) return fail(value.error().display());
    auto params = record::read_value<proto::SendKeyParams>(*value);
    if (!params) return fail(params.error().display());
    auto event = params->event();
    if (!event) return fail(event.error());
    std::string out = "{\"key\":" + record::write_text(event->key) + ",\"text\":" +
                      (event->text ? record::write_text(*event->text) : std::string("null")) + "}";
    std::printf("%s\n", out.c_str());
    return 0;
}

}  // namespace

std::optional<int> run(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "key-event") return key_event();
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
