// Process identity and facts records known to proto-probe.
#include "pemu/proto/process/process_facts.hpp"
#include "pemu/proto/process/process_identity.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(ProcessIdentity);
PEMU_PROBE_RECORD(ProcessBirth);
PEMU_PROBE_RECORD(IdentityWire);
PEMU_PROBE_RECORD(ProcessFacts);
PEMU_PROBE_RECORD(ProcessUserIds);
PEMU_PROBE_RECORD(ProcessAccount);
PEMU_PROBE_RECORD(AccountReply);
PEMU_PROBE_RECORD(SessionProcessInfo);
// The name is given by hand because PEMU_PROBE_RECORD would use the C++ spelling,
// "ProcessValue<std::string>". In a shell these names need quotes, since < and > are redirections.
PEMU_PROBE_RECORD_AS("ProcessValue<string>", pemu::proto::ProcessValue<std::string>);
PEMU_PROBE_RECORD_AS("ProcessValue<u32>", pemu::proto::ProcessValue<std::uint32_t>);
PEMU_PROBE_RECORD_AS("ProcessValue<Option<u32>>",
                     pemu::proto::ProcessValue<std::optional<std::uint32_t>>);
// The inner type needs its full namespace too: the macro passes it on unchanged, and this line
// stands outside pemu::proto.
PEMU_PROBE_RECORD_AS("ProcessValue<ProcessUserIds>",
                     pemu::proto::ProcessValue<pemu::proto::ProcessUserIds>);
PEMU_PROBE_RECORD_AS("ProcessValue<ProcessAccount>",
                     pemu::proto::ProcessValue<pemu::proto::ProcessAccount>);
