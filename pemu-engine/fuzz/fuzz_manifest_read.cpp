// Manifests, screen verdicts and redaction from any bytes: never crash. A
// manifest that reads is evaluated against a screen made of the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/hooks/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pemu::engine;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)detect::redact::redact(bytes);
    (void)hooks::title_from_prompt(bytes);
    (void)hooks::stop_question(bytes);
    auto manifest = detect::read_manifest(bytes);
    if (!manifest) return 0;
    detect::ScreenSnapshot snap;
    std::size_t start = 0;
    while (start <= bytes.size() && snap.lines.size() < 64) {
        const auto nl = bytes.find('\n', start);
        snap.lines.emplace_back(bytes.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    snap.title = snap.lines.empty() ? std::string() : snap.lines.front();
    snap.progress_state = static_cast<std::int64_t>(size % 5);
    const std::string id = manifest->id;
    const detect::ManifestEngine engine({std::move(*manifest)});
    (void)engine.evaluate(snap, id);
    return 0;
}
