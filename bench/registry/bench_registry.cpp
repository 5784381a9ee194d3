// `persist_now` of a registry holding 1,000 realistic records (serialise,
// lock, merge, write, sync, rename) beside the atomic private write of the
// same bytes alone, in the same run: the registry's own cost is what lies
// between the two. Then the registry watcher's pass over 500 idle live
// sessions, beside encoding those 500 records once, which is what comparing
// every record on every pass would cost.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "../corpus/session_records.hpp"
#include "pemu/engine/events/registry_watcher.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/platform/files.hpp"

namespace {

constexpr int kRecords = 1000;

struct Folder {
    std::string path;
    Folder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pemu-bench-registry-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

void fill(pemu::engine::Registry& registry) {
    for (int i = 0; i < kRecords; ++i) registry.insert(bench_sessions::make_record(i));
}

// Each round changes one title, so every commit really writes.
void BM_PersistNow(benchmark::State& state) {
    Folder folder;
    pemu::engine::Registry registry(folder.path + "/state.json");
    fill(registry);
    const std::string id = registry.records().front().id.value;
    std::uint64_t round = 0;
    for (auto _ : state) {
        (void)registry.rename(id, "title " + std::to_string(++round));
        if (!registry.persist_now()) state.SkipWithError("persist failed");
    }
}
BENCHMARK(BM_PersistNow)->Unit(benchmark::kMillisecond);

void BM_AtomicPrivateWriteAlone(benchmark::State& state) {
    Folder folder;
    const std::string path = folder.path + "/state.json";
    {
        pemu::engine::Registry registry(path);
        fill(registry);
        if (!registry.persist_now()) std::abort();
    }
    const std::string bytes = pemu::platform::read_file(path).value();
    for (auto _ : state) {
        if (!pemu::platform::replace_durably(folder.path + "/.state.json", path, bytes)) {
            state.SkipWithError("write failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_AtomicPrivateWriteAlone)->Unit(benchmark::kMillisecond);

constexpr int kIdleSessions = 500;

// A running session whose program does nothing: its change counter stays.
class IdleSession final : public pemu::engine::LiveSession {
  public:
    explicit IdleSession(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    bool held() const override { return false; }
    pemu::proto::SessionStatus status() const override {
        return pemu::proto::SessionStatus::idle();
    }
    pemu::platform::Result<pemu::engine::SessionExitStatus> terminate(
        std::chrono::milliseconds) override {
        return pemu::engine::SessionExitStatus{};
    }
    pemu::platform::Result<std::vector<pemu::engine::SignalledProcess>> signal_tree(int) override {
        return {};
    }
    pemu::platform::Result<void> set_hibernated(bool) override { return {}; }
    bool hibernated() const override { return false; }
    void fold_view(pemu::proto::SessionRecord& record,
                   const std::optional<std::string>&) const override {
        record.status = pemu::proto::SessionStatus::idle();
    }
    std::optional<std::uint64_t> change_counter() const override { return 1; }

  private:
    std::string id_;
};

pemu::engine::SharedRegistry idle_registry() {
    pemu::engine::SharedRegistry shared = pemu::engine::make_registry();
    auto registry = shared->lock();
    for (int i = 0; i < kIdleSessions; ++i) {
        pemu::proto::SessionRecord record = bench_sessions::make_record(i);
        const std::string id = record.id.value;
        registry->insert(std::move(record));
        registry->install_session(std::make_shared<IdleSession>(id), std::nullopt);
    }
    return shared;
}

// One pass of the watcher once every session has been reported: the
// "encodes" counter is the records encoded per pass (0 while idle).
void BM_WatcherPassIdle(benchmark::State& state) {
    pemu::engine::SharedRegistry registry = idle_registry();
    pemu::engine::EventBus bus;
    pemu::engine::events::RegistryWatcher watcher;
    if (!watcher.pass(*registry, bus)) std::abort();
    const std::uint64_t primed = watcher.encoded();
    for (auto _ : state) {
        if (!watcher.pass(*registry, bus)) state.SkipWithError("poisoned");
    }
    state.counters["encodes"] = benchmark::Counter(static_cast<double>(watcher.encoded() - primed),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WatcherPassIdle)->Unit(benchmark::kMicrosecond);

// What a pass cost when it encoded every stored record to find the changes.
void BM_EncodeEveryIdleRecord(benchmark::State& state) {
    pemu::engine::SharedRegistry registry = idle_registry();
    for (auto _ : state) {
        auto locked = registry->lock();
        std::size_t bytes = 0;
        locked->for_each_stored([&](const pemu::proto::SessionRecord& record) {
            bytes += pemu::engine::EventBus::encode_record(record)->size();
        });
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_EncodeEveryIdleRecord)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
