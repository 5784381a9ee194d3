// The terminal input and read records known to proto-probe.
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "probe_registry.hpp"

// The key-event command reads this same record through record::read_value, so "read SendKeyParams
// --from value" takes the same path and shows whether a refusal comes from reading the record or
// from its event().
PEMU_PROBE_RECORD(SendKeyParams);
PEMU_PROBE_RECORD(SendKeyResult);
PEMU_PROBE_RECORD(ClientRole);
PEMU_PROBE_RECORD(AttachRequest);
PEMU_PROBE_RECORD(SendTextParams);
PEMU_PROBE_RECORD(DeliverMessageParams);
PEMU_PROBE_RECORD(ResizeParams);
PEMU_PROBE_RECORD(ReadScreenParams);
PEMU_PROBE_RECORD(ReadScreenResult);
PEMU_PROBE_RECORD(ReadScrollbackResult);
PEMU_PROBE_RECORD(ReadScrollbackCellsParams);
PEMU_PROBE_RECORD(ReadScrollbackCellsResult);
PEMU_PROBE_RECORD(CaptureFindResult);
PEMU_PROBE_RECORD(SessionReadImageResult);
PEMU_PROBE_RECORD(SessionTerminalTitleResult);
PEMU_PROBE_RECORD(SessionReadImageParams);
PEMU_PROBE_RECORD(ReadTranscriptParams);
PEMU_PROBE_RECORD(ReadTranscriptResult);
PEMU_PROBE_RECORD(TranscriptTurnRecord);
PEMU_PROBE_RECORD(SessionDiffBase);
PEMU_PROBE_RECORD(SessionReadDiffParams);
PEMU_PROBE_RECORD(SessionReadDiffResult);
PEMU_PROBE_RECORD(ListDirQuery);
PEMU_PROBE_RECORD(SessionListDirParams);
PEMU_PROBE_RECORD(SessionListDirResult);
PEMU_PROBE_RECORD(InlineImageFormat);
// Names are matched whole and by exact case, so ListDirEntry and ListDirEntryKind stay separate
// entries although one name begins the other.
PEMU_PROBE_RECORD(ListDirEntry);
PEMU_PROBE_RECORD(ListDirEntryKind);
PEMU_PROBE_RECORD(ListDirFailure);
