// Cost of building the OS model for many on-demand users over a real local
// store, beside the floor of reading the same keys straight from the store,
// and of one decision-matrix lookup.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "osedit/convert.h"
#include "osedit/goals/matrices.h"
#include "osedit/testutil.h"

namespace kx::osedit {
namespace {

// A store with one future expiry per user and the matching server objects.
struct Fixture {
  // Each user gets an expiry one hour ahead and a matching active server object with a 3600 s
  // on-demand period. The result of setting the expiry is ignored.
  explicit Fixture(int users) {
    store = stores.New();
    od = ondemand::NewManager(store, clock);
    for (int i = 0; i < users; ++i) {
      std::string id = "user-" + std::to_string(i);
      (void)od->SetUserExpires(id, clock.Now() + std::chrono::hours(1));
      objects.Users.push_back({id, nlohmann::json{{"windows_user_name", "u" + std::to_string(i)},
                                                  {"user_status", "ACTIVE"},
                                                  {"user_on_demand_period", 3600.0}}
                                       .get<client::sdk::Attributes>()});
      // The same ids are kept for the store-read floor.
      keys.push_back(id);
    }
  }
  testutil::TempStores stores{"accounts_bench"};
  FakeClock clock;
  std::shared_ptr<localstore::LocalStore> store;
  std::unique_ptr<ondemand::Manager> od;
  client::sdk::ServerObjects objects;
  std::vector<std::string> keys;
};

void BM_ModelFromClientServerObjects(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A failed build marks the run as errored instead of timing it.
    auto os = ModelFromClientServerObjects(f.objects, *f.od);
    if (!os) state.SkipWithError(os.error().Message().c_str());
    benchmark::DoNotOptimize(os);
  }
  // Throughput is counted per user, so the three sizes compare per item.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ModelFromClientServerObjects)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_LocalStoreGetFloor(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& k : f.keys) {
      // One direct read per user id from the OnDemandStatus bucket, with no model building around
      // it.
      auto v = f.store->Get("OnDemandStatus", k);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LocalStoreGetFloor)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_UserMatrixCompute(benchmark::State& state) {
  const auto& m = goals::nstateUserWindows();
  // Fixed input states: name matches, active, and revoke sessions requested.
  nstate::States in = {{goals::kUserName, goals::usNameMatch},
                       {goals::kUserStatus, goals::usStatusActive},
                       {goals::kUserRevokeSessions, goals::usRevokeSessionsYes}};
  for (auto _ : state) {
    auto a = m->Compute(in);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_UserMatrixCompute);

}  // namespace
}  // namespace kx::osedit

BENCHMARK_MAIN();
