// Cost of one server sync through the account state manager (integration and
// save) for many users with 100 brokered logins, beside the floor: a bare copy
// of the snapshot and one store write of the same size.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "osedit/account_state_manager/account_state_manager.h"
#include "osedit/testutil.h"

namespace kx::osedit::account_state_manager {
namespace {

client::sdk::ServerUser User(int i) {
  return {"u-" + std::to_string(i), nlohmann::json{{"windows_user_name", "user" + std::to_string(i)},
                                                   {"team_user_id", "t-" + std::to_string(i)},
                                                   {"user_status", "ACTIVE"},
                                                   {"windows_admin", i % 2 == 0}}
                                        .get<client::sdk::Attributes>()};
}

struct Fixture {
  explicit Fixture(int users) {
    store = stores.New();
    od = ondemand::NewManager(store, clock);
    auto objs = std::make_shared<client::sdk::ServerObjects>();
    for (int i = 0; i < users; ++i) objs->Users.push_back(User(i));
    snapshot = objs;
    manager = std::move(*AccountStateManager::NewWithClock(*od, kDefaultBrokeredLoginGracePeriod,
                                                           log::typed::Logger(), store, clock));
    (void)manager->UpdateWithServerSyncState(snapshot);
    for (int i = 0; i < 100; ++i)
      (void)manager->UpdateWithBrokeredLogin(User(i * (users / 100)), models::LmxEntitlements{"h", true}, {}, "s");
  }
  testutil::TempStores stores{"account_state_bench"};
  FakeClock clock;
  std::shared_ptr<localstore::LocalStore> store;
  std::unique_ptr<ondemand::Manager> od;
  std::shared_ptr<const client::sdk::ServerObjects> snapshot;
  std::unique_ptr<AccountStateManager> manager;
};

void BM_UpdateWithServerSyncState(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = f.manager->UpdateWithServerSyncState(f.snapshot);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UpdateWithServerSyncState)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The floor: the copy integration starts from, and one write of the stored record.
void BM_CopyAndOneSet(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::string value = *f.store->Get(kBucket, kKey);
  // The stored record holds the user names and the logins; write as much as
  // the snapshot's users would take, so the floor is not flattered.
  std::string sized = f.snapshot->ToJSON();
  for (auto _ : state) {
    client::sdk::ServerObjects copy = f.snapshot->Copy();
    benchmark::DoNotOptimize(copy);
    (void)f.store->Set(kBucket, "floor", sized);
  }
  state.counters["stored_bytes"] = static_cast<double>(value.size());
  state.counters["floor_bytes"] = static_cast<double>(sized.size());
}
BENCHMARK(BM_CopyAndOneSet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kx::osedit::account_state_manager

BENCHMARK_MAIN();
