#pragma once
// What a session's program really is, read after the registry lock is let
// go: a detached handle on the session's transport and shared state that
// checks every answer against the child the session captured at launch or
// adoption, so a reused pid never passes for the session's program. At most
// four inspections run at once in the whole daemon.

#include "pemu/engine/session/shared.hpp"
#include "pemu/engine/session/transport.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/proto/process/process_facts.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"

namespace pemu::engine {

class ProcessFactsReader {
  public:
    using Direct = DirectTransport;
    using Held = HeldTransport;
    using Remote = RemoteTransport;
    using Transport = SessionTransport;

    ProcessFactsReader(Transport transport, SharedHandle shared)
        : transport_(std::move(transport)), shared_(std::move(shared)) {}

    platform::Result<proto::ProcessFacts> read(platform::Deadline deadline) const;
    // Folders are listed only for sessions on another host; a local
    // session's folders are the client's own to list.
    platform::Result<proto::ListDirResult> list_dir(const proto::ListDirQuery& query,
                                                    platform::Deadline deadline) const;

    const SharedHandle& shared() const { return shared_; }

    // The inspections running now, for the tests.
    static unsigned active_reads();

    // What reads the process table for one process; the system's reader
    // unless a test put a stand-in (a slow table) in its place. None puts
    // the system's reader back.
    using TableReader = platform::Result<proto::ProcessFacts> (*)(const proto::ProcessIdentity&,
                                                                  platform::Deadline);
    static void set_table_reader_for_test(TableReader reader);

  private:
    Transport transport_;
    SharedHandle shared_;
};

}  // namespace pemu::engine
