#include "pemu/engine/session/process_facts_reader.hpp"

#include <atomic>

#include "pemu/engine/session/return_to_shell.hpp"

namespace pemu::engine {

namespace {

using platform::ErrorKind;

constexpr unsigned max_active_reads = 4;
std::atomic<unsigned> active{0};

// One of the four inspection slots, given back whatever the outcome.
class Slot {
  public:
    static platform::Result<Slot> take() {
        unsigned now = active.load();
        do {
            if (now >= max_active_reads) {
                return platform::fail(ErrorKind::would_block, "process inspection capacity reached");
            }
        } while (!active.compare_exchange_weak(now, now + 1));
        return Slot();
    }
    Slot(Slot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (held_) active.fetch_sub(1);
    }

  private:
    Slot() = default;
    bool held_ = true;
};

platform::Result<void> before_deadline(platform::Deadline deadline) {
    if (auto left = platform::unix_socket::remaining(deadline); !left) return std::unexpected(left.error());
    return {};
}

platform::Result<void> child_still_there(const Shared& shared) {
    if (shared.exited.load() || shared.stop_requested.load()) {
        return platform::fail(ErrorKind::not_connected, "session child is no longer available");
    }
    return {};
}

platform::Result<void> no_identity() {
    return platform::fail(ErrorKind::unsupported, "owner does not provide a captured child identity");
}

// The holder's child, as a stat names it with its epoch.
struct BoundChild {
    proto::ProcessIdentity identity;
    std::uint64_t epoch = 0;
    bool operator==(const BoundChild&) const = default;
};

platform::Result<BoundChild> holder_child(const HolderClient& client, platform::Deadline deadline) {
    auto stat = client.stat_until(deadline);
    if (!stat) return std::unexpected(stat.error());
    auto identity = process_facts::bound_identity(*stat);
    if (!identity) return std::unexpected(identity.error());
    if (!stat->epoch_offset) return std::unexpected(no_identity().error());
    return BoundChild{*identity, *stat->epoch_offset};
}

std::atomic<ProcessFactsReader::TableReader> table_reader{nullptr};

platform::Result<proto::ProcessFacts> read_table(const proto::ProcessIdentity& identity,
                                                 platform::Deadline deadline) {
    if (auto stand_in = table_reader.load()) return stand_in(identity, deadline);
    return process_facts::inspect_local(identity, deadline);
}

}  // namespace

unsigned ProcessFactsReader::active_reads() { return active.load(); }

void ProcessFactsReader::set_table_reader_for_test(TableReader reader) { table_reader.store(reader); }

platform::Result<proto::ProcessFacts> ProcessFactsReader::read(platform::Deadline deadline) const {
    const Shared& shared = *shared_;
    if (auto in_time = before_deadline(deadline); !in_time) return std::unexpected(in_time.error());
    if (auto there = child_still_there(shared); !there) return std::unexpected(there.error());
    auto slot = Slot::take();
    if (!slot) return std::unexpected(slot.error());

    auto facts = [&]() -> platform::Result<proto::ProcessFacts> {
        if (const auto* direct = std::get_if<Direct>(&transport_)) {
            std::optional<proto::ProcessIdentity> identity;
            {
                // A busy terminal is never waited for.
                auto terminal = direct->pty->try_lock();
                if (!terminal) return platform::fail(ErrorKind::would_block, "session PTY is busy");
                identity = (*terminal)->identity();
            }
            if (!identity) return std::unexpected(no_identity().error());
            return read_table(*identity, deadline);
        }
        if (const auto* held = std::get_if<Held>(&transport_)) {
            const std::optional<proto::ProcessIdentity> captured = *shared_->child_identity.lock();
            if (!captured) return std::unexpected(no_identity().error());
            auto first = holder_child(held->client, deadline);
            if (!first) return std::unexpected(first.error());
            if (!(first->identity == *captured) || first->epoch != shared.child_epoch.load()) {
                return platform::fail(ErrorKind::invalid_data,
                                      "Holder no longer matches captured session child");
            }
            auto read = read_table(first->identity, deadline);
            if (!read) return read;
            auto second = holder_child(held->client, deadline);
            if (!second) return std::unexpected(second.error());
            if (!(*second == *first)) {
                return platform::fail(ErrorKind::invalid_data, "Holder child changed during inspection");
            }
            return read;
        }
        const auto& remote = std::get<Remote>(transport_);
        auto left = platform::unix_socket::remaining(deadline);
        if (!left) return std::unexpected(left.error());
        auto read = remote.client->process_facts(std::chrono::ceil<std::chrono::milliseconds>(*left));
        if (!read) return std::unexpected(platform::Error(std::move(read.error())));
        return std::move(*read);
    }();
    if (!facts) return facts;

    if (auto in_time = before_deadline(deadline); !in_time) return std::unexpected(in_time.error());
    if (auto there = child_still_there(shared); !there) return std::unexpected(there.error());
    const std::int32_t child = shared.child_pid.load();
    if (child > 0 && facts->identity.pid != child) {
        return platform::fail(ErrorKind::invalid_data, "process facts no longer match session child");
    }
    if (auto valid = facts->validate(); !valid) {
        return platform::fail(ErrorKind::invalid_data, std::string(valid.error()));
    }
    return facts;
}

platform::Result<proto::ListDirResult> ProcessFactsReader::list_dir(const proto::ListDirQuery& query,
                                                                    platform::Deadline deadline) const {
    if (auto in_time = before_deadline(deadline); !in_time) return std::unexpected(in_time.error());
    if (auto there = child_still_there(*shared_); !there) return std::unexpected(there.error());
    const auto* remote = std::get_if<Remote>(&transport_);
    if (remote == nullptr) return platform::fail(ErrorKind::unsupported, "local sessions are listed on this machine");
    auto slot = Slot::take();
    if (!slot) return std::unexpected(slot.error());
    auto listed = remote->client->list_dir(query, deadline);
    if (!listed) return std::unexpected(platform::Error(std::move(listed.error())));
    if (auto in_time = before_deadline(deadline); !in_time) return std::unexpected(in_time.error());
    if (auto there = child_still_there(*shared_); !there) return std::unexpected(there.error());
    return std::move(*listed);
}

}  // namespace pemu::engine
