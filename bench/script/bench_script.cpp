// An empty numeric loop of 1e8 turns in the runtime (budget hook set only
// past a deadline) against a plain luaL_newstate state without a hook, timed
// alternately in the same iterations; the "ratio" counter must stay at or
// below 1.05.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <cstdlib>

#include "pemu/script/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* loop = "for i = 1, 1e8 do end";

class QuietHost final : public pemu::script::Host {
 public:
  std::expected<pemu::json::Value, pemu::script::HostError> request(std::string_view, const pemu::json::Value&,
                                                                    pemu::script::Duration) override {
    return pemu::json::Value();
  }
  void notify(const pemu::script::Notification&) override {}
  void log(pemu::script::Level, std::string_view) override {}
  std::string context() override { return "bench"; }
  bool grant(const pemu::script::GrantRequest&) override { return false; }
};

void BM_LoopRuntimeVsPlain(benchmark::State& state) {
  pemu::script::Options o;
  // The loop must not meet the load limit.
  o.load_limit = std::chrono::hours(1);
  auto rt = pemu::script::Runtime::create(std::make_unique<QuietHost>(), o);
  if (!rt) std::abort();
  lua_State* plain = luaL_newstate();
  luaL_openlibs(plain);
  Clock::duration runtime_time{}, plain_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (luaL_dostring(plain, loop) != LUA_OK) std::abort();
    auto t1 = Clock::now();
    if (!rt->load_source(loop, "bench.lua")) std::abort();
    auto t2 = Clock::now();
    plain_time += t1 - t0;
    runtime_time += t2 - t1;
  }
  lua_close(plain);
  const double p = std::chrono::duration<double>(plain_time).count();
  const double r = std::chrono::duration<double>(runtime_time).count();
  state.counters["plain_s"] = p / static_cast<double>(state.iterations());
  state.counters["runtime_s"] = r / static_cast<double>(state.iterations());
  state.counters["ratio"] = r / p;
}
BENCHMARK(BM_LoopRuntimeVsPlain)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
