// Text language through libexttextcat and the fingerprints Debian ships.

#include "pemu/voice/language.hpp"

#include <libexttextcat/textcat.h>

#include "pemu/voice/voice.hpp"

namespace pemu::voice {

namespace {
constexpr int min_document_bytes = 12;
}

std::string text_language(std::string_view text) {
    // The fingerprint file names in fpdb.conf are relative to its folder.
    void* handle = special_textcat_Init(PEMU_TEXTCAT_DIR "/fpdb.conf", PEMU_TEXTCAT_DIR "/");
    if (handle == nullptr) return {};
    // Below a few words the fingerprints guess wildly ("hello" scores as
    // Sesotho); such a text gets no language rather than a wrong one.
    textcat_SetProperty(handle, TCPROP_MINIMUM_DOCUMENT_SIZE, min_document_bytes);
    const std::string_view answer = textcat_Classify(handle, text.data(), text.size());
    // A match is a list of categories, best first: "[en--utf8][sco--utf8]".
    // "SHORT" and "UNKNOWN" (more than a handful fit) name none.
    std::string language;
    const std::size_t close = answer.find(']');
    if (answer.starts_with('[') && close != std::string_view::npos) {
        language = base_language(answer.substr(1, close - 1));
    }
    textcat_Done(handle);
    return language;
}

}  // namespace pemu::voice
