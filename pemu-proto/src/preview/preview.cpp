// The preview stream's ready line.

#include "pemu/proto/preview/preview.hpp"

namespace pemu::proto {

PEMU_RECORD(PreviewReady) {
    // An extra key makes the whole line fail, so a field added here is refused by readers that do
    // not know it yet.
    static const record::RecordDesc d = record::Record<PreviewReady>("PreviewReady")
                                            .field("preview", &PreviewReady::preview)
                                            .field("version", &PreviewReady::version)
                                            .refuse_unknown();
    return d;
}

}  // namespace pemu::proto
