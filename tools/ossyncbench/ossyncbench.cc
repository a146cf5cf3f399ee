// ossyncbench [USERS...] [--latency-ms MS] [--groups G] [--first-max N]
//   For each user count (default 1000 10000) on a fresh simulated host:
//   the OS sync task's first sync (every user and group created, memberships
//   added; up to --first-max users, default all) and its steady state (on a
//   host seeded in bulk with the same accounts: nothing to change), each
//   beside the same host calls made directly on the host (the floor) and the
//   ratio of the two, with the host calls of one sync counted by operation.
//   --latency-ms adds that delay to every account read and write the sync
//   makes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/winsim/accounts.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/testing.h"
#include "osedit/testutil.h"
#include "tasks/ossync/ossync.h"

namespace {

using namespace kx;
using nlohmann::json;
using Steady = std::chrono::steady_clock;
namespace sdk = client::sdk;

// Converts a steady-clock duration to seconds as a double.
double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Every host operation one sync makes.
const char* const kOps[] = {"NetUserGetInfo", "NetUserGetLocalGroups", "NetLocalGroupGetInfo", "LookupAccountSid",
                            "NetUserAdd", "NetUserSetInfo", "NetLocalGroupAdd", "NetLocalGroupAddMembers",
                            "LookupAccountName"};
// The operations that change accounts. Changing sums their counts, so a non-zero value in the
// steady column means the sync wrote to the host. The three deletions here are absent from kOps,
// so --latency-ms adds no delay to them.
const char* const kChanging[] = {"NetUserAdd", "NetUserSetInfo", "NetLocalGroupAdd", "NetLocalGroupAddMembers",
                                 "NetUserDel", "NetLocalGroupDel", "NetLocalGroupDelMembers"};

// Zero padding keeps names at a fixed width, for example user00042 and grp03.
std::string UserName(int i) { return fmt::format("user{:05d}", i); }
std::string GroupName(int g) { return fmt::format("grp{:02d}", g); }

// Builds the platform snapshot. User u{i} is ACTIVE, windows_admin when i%10==0, and a member of
// group i%groups. For example, with 25 users and 10 groups, g3 holds u3, u13 and u23, and the
// admins are u0, u10 and u20.
sdk::ServerObjects Objects(int users, int groups) {
  json doc = {{"users", json::array()}, {"groups", json::array()}};
  std::vector<json> members(groups, json::array());
  for (int i = 0; i < users; ++i) {
    doc["users"].push_back({{"id", fmt::format("u{}", i)},
                            {"attributes",
                             {{"windows_user_name", UserName(i)}, {"user_status", "ACTIVE"},
                              {"windows_admin", i % 10 == 0}, {"revoke_sessions", false}}}});
    members[i % groups].push_back(fmt::format("u{}", i));
  }
  for (int g = 0; g < groups; ++g)
    doc["groups"].push_back({{"id", fmt::format("g{}", g)},
                             {"attributes",
                              {{"windows_group_name", GroupName(g)}, {"group_status", "ACTIVE"},
                               {"group_members", members[g]}}}});
  return *sdk::ServerObjects::Parse(doc.dump());
}

// Times every editor sync.
class Timed final : public osedit::Syncer {
 public:
  explicit Timed(std::unique_ptr<osedit::Syncer> inner) : inner_(std::move(inner)) {}
  Result<bool> Sync(const Context& ctx, osedit::models::OS& m, std::shared_ptr<localstore::LocalStore> s,
                    const std::string& id, osedit::actions::AccountStateManager* a) override {
    // The inner sync runs without the lock held. The count rises only after it returns, so a
    // waiter wakes only once that sync has finished.
    Result<bool> r = inner_->Sync(ctx, m, std::move(s), id, a);
    std::lock_guard l(mu_);
    ++done_;
    cv_.notify_all();
    return r;
  }
  // Waits until at least n syncs have completed since this object was made. done_ is never reset,
  // so a second wait on the same object needs a larger n.
  void WaitDone(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_ >= n; });
  }

 private:
  std::unique_ptr<osedit::Syncer> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and read by WaitDone under the same lock.
  int done_ = 0;
};

// Entries come in the map's alphabetical order, each preceded by a space. An empty map prints "
// none".
std::string CountsText(const std::map<std::string, int64_t>& counts) {
  std::string out;
  for (const auto& [op, n] : counts) out += fmt::format(" {}={}", op, n);
  return out.empty() ? " none" : out;
}

int64_t Changing(const std::map<std::string, int64_t>& counts) {
  int64_t n = 0;
  for (const char* op : kChanging)
    if (auto it = counts.find(op); it != counts.end()) n += it->second;
  return n;
}

// The calls of one steady sync, made on the host directly.
void FloorSteady(int users, int groups) {
  // A new Accounts object on the simulated host that is current in Measure.
  winsim::Accounts acc;
  for (int t : {36, 26}) (void)acc.LookupSid(*winsim::WellKnownSid(t));
  for (int g = 0; g < groups; ++g) (void)acc.GetGroup(GroupName(g));
  for (int i = 0; i < users; ++i) (void)acc.GetUser(UserName(i));
  // The reads run in the same order as the sync's: groups first, then each user, then each user's
  // local groups.
  for (int i = 0; i < users; ++i) (void)acc.GetUserLocalGroups(UserName(i));
}

// The calls of the first sync: three collections around the creations and
// the memberships.
void FloorFirst(int users, int groups) {
  winsim::Accounts acc;
  std::string rdp = acc.LookupSid(*winsim::WellKnownSid(36))->name;
  std::string admins = acc.LookupSid(*winsim::WellKnownSid(26))->name;
  // This block of reads runs three times: before any creation, after groups and users are added,
  // and after the memberships.
  auto reads = [&] {
    for (int g = 0; g < groups; ++g) (void)acc.GetGroup(GroupName(g));
    for (int i = 0; i < users; ++i) (void)acc.GetUser(UserName(i));
    for (int i = 0; i < users; ++i) (void)acc.GetUserLocalGroups(UserName(i));
  };
  reads();
  for (int g = 0; g < groups; ++g) (void)acc.AddGroup(GroupName(g), "kxt-managed");
  for (int i = 0; i < users; ++i) {
    // Both SID lookups are repeated for each user before it is added, so the floor makes the same
    // number of lookup calls.
    for (int t : {36, 26}) (void)acc.LookupSid(*winsim::WellKnownSid(t));
    winsim::User u;
    u.name = UserName(i);
    u.password = "Pw-0123456789abcdef";
    u.flags = winsim::UF_ACCOUNTDISABLE | winsim::UF_SCRIPT | winsim::UF_NORMAL_ACCOUNT;
    (void)acc.AddUser(u);
    (void)acc.SetUserComment(u.name, "kxt-managed");
  }
  reads();
  // Each user gets up to three memberships: the group named rdp, the group named admins when
  // i%10==0, and its platform group i%groups.
  for (int i = 0; i < users; ++i) {
    (void)acc.AddMember(rdp, UserName(i));
    if (i % 10 == 0) (void)acc.AddMember(admins, UserName(i));
    (void)acc.AddMember(GroupName(i % groups), UserName(i));
  }
  reads();
}

// The accounts a finished first sync leaves, added in a few transactions.
void Seed(int users, int groups) {
  // Builds the same end state as FloorFirst, but the comment is set on each User directly and
  // users and members are added in bulk calls instead of one by one.
  winsim::Accounts acc;
  std::vector<winsim::User> list;
  std::vector<std::string> all, admins;
  std::vector<std::vector<std::string>> members(groups);
  for (int i = 0; i < users; ++i) {
    winsim::User u;
    u.name = UserName(i);
    u.password = "Pw-0123456789abcdef";
    u.flags = winsim::UF_ACCOUNTDISABLE | winsim::UF_SCRIPT | winsim::UF_NORMAL_ACCOUNT;
    u.usr_comment = "kxt-managed";
    list.push_back(u);
    all.push_back(u.name);
    if (i % 10 == 0) admins.push_back(u.name);
    members[i % groups].push_back(u.name);
  }
  (void)acc.AddUsers(list);
  (void)acc.AddMembers(acc.LookupSid(*winsim::WellKnownSid(36))->name, all);
  (void)acc.AddMembers(acc.LookupSid(*winsim::WellKnownSid(26))->name, admins);
  for (int g = 0; g < groups; ++g) {
    (void)acc.AddGroup(GroupName(g), "kxt-managed");
    (void)acc.AddMembers(GroupName(g), members[g]);
  }
}

// first and first_floor stay at -1 when the first sync is skipped because users exceeds first_max,
// and the table then shows "-". The steady fields are always set.
struct Row {
  int users;
  double first = -1, first_floor = -1, steady = 0, steady_floor = 0;
  std::map<std::string, int64_t> first_calls, steady_calls, steady_floor_calls;
};

// The task over a fresh store on the current host, its Run on a thread.
struct Agent {
  osedit::testutil::TempStores stores{"ossyncbench"};
  // Set only when the task calls the editor factory in deps. The Timed object itself belongs to
  // the task, and Snapshot reads this pointer once Offer has been accepted.
  Timed* timed = nullptr;
  std::shared_ptr<tasks::ossync::OSSyncTask> task;
  CancelFunc cancel;
  std::jthread run;

  Agent() {
    tasks::ossync::Deps deps;
    deps.editor = [this](log::typed::Logger l, std::shared_ptr<const kxtd::config::Options> o) {
      auto t = std::make_unique<Timed>(osedit::NewEditor(std::move(l), o));
      timed = t.get();
      return t;
    };
    task = tasks::ossync::New(stores.New(), false, false, nullptr, nullptr, "srv", std::move(deps));
    // The context passed to Init is the one cancelled in the destructor.
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = c;
    (void)task->Init(ctx);
    // The thread lambda holds its own copy of the task's shared_ptr.
    run = std::jthread([t = task] { t->Run(); });
  }
  // cancel() runs in the destructor body, before member destruction joins run, so Run's context is
  // already cancelled when that join waits.
  ~Agent() { cancel(); }

  // One snapshot sync, timed from the offer to the editor's end.
  double Snapshot(std::shared_ptr<const sdk::ServerObjects> s, int n) {
    auto t0 = Steady::now();
    while (!task->Offer(s)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    timed->WaitDone(n);
    return Seconds(Steady::now() - t0);
  }
};

// Runs f three times and returns the middle time after sorting. Counts are reset before each run,
// so when the loop ends, calls holds the third run's counts.
template <typename F>
double Median3(F&& f, std::map<std::string, int64_t>* calls) {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    winsim::ResetOperationCounts();
    auto t0 = Steady::now();
    f();
    runs.push_back(Seconds(Steady::now() - t0));
    *calls = winsim::OperationCounts();
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

// The first-sync measurement sits in its own scope, so its host and Agent are destroyed before the
// floor's host is created. The steady host is seeded before delays() is called, so the bulk
// seeding is not slowed. An untimed snapshot sync then runs before the three timed
// EnableUserAndSync runs, which pass a name that the snapshot lacks.
Row Measure(int users, int groups, int latency_ms, int first_max) {
  Row row{users};
  auto snapshot = std::make_shared<const sdk::ServerObjects>(Objects(users, groups));
  auto delays = [&] {
    if (latency_ms > 0)
      for (const char* op : kOps) (void)winsim::Faults().Add({.op = op, .delay_ms = latency_ms});
  };
  // first_max defaults to 1 << 30 in main, so every size measures the first sync unless
  // --first-max is given.
  if (users <= first_max) {
    {
      winsim::ScopedHost sim;
      delays();
      Agent agent;
      winsim::ResetOperationCounts();
      row.first = agent.Snapshot(snapshot, 1);
      row.first_calls = winsim::OperationCounts();
    }
    winsim::ScopedHost sim;
    delays();
    auto t0 = Steady::now();
    FloorFirst(users, groups);
    row.first_floor = Seconds(Steady::now() - t0);
  }
  winsim::ScopedHost sim;
  Seed(users, groups);
  delays();
  Agent agent;
  agent.Snapshot(snapshot, 1);
  row.steady = Median3([&] { (void)agent.task->EnableUserAndSync("nobody"); }, &row.steady_calls);
  row.steady_floor = Median3([&] { FloorSteady(users, groups); }, &row.steady_floor_calls);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  int latency_ms = 0, groups = 10, first_max = 1 << 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--latency-ms" && i + 1 < argc) latency_ms = std::atoi(argv[++i]);
    else if (a == "--groups" && i + 1 < argc) groups = std::max(1, std::atoi(argv[++i]));
    else if (a == "--first-max" && i + 1 < argc) first_max = std::atoi(argv[++i]);
    else sizes.push_back(std::atoi(a.c_str()));
  }
  if (sizes.empty()) sizes = {1000, 10000};
  fmt::print("latency {} ms per account call, {} platform groups\n", latency_ms, groups);
  fmt::print("{:>7} {:>10} {:>10} {:>7} {:>10} {:>10} {:>7} {:>9}\n", "users", "first s", "floor s", "ratio",
             "steady s", "floor s", "ratio", "changing");
  std::vector<Row> rows;
  for (int n : sizes) {
    Row r = Measure(n, groups, latency_ms, first_max);
    auto secs = [](double v) { return v < 0 ? std::string("-") : fmt::format("{:.3f}", v); };
    // Shows "-" when the first value was not measured or the floor is not positive. For example,
    // 2.5 over 1.25 prints 2.00.
    auto ratio = [](double a, double b) { return a < 0 || b <= 0 ? std::string("-") : fmt::format("{:.2f}", a / b); };
    fmt::print("{:>7} {:>10} {:>10} {:>7} {:>10.3f} {:>10.3f} {:>7} {:>9}\n", r.users, secs(r.first),
               secs(r.first_floor), ratio(r.first, r.first_floor), r.steady, r.steady_floor,
               ratio(r.steady, r.steady_floor), Changing(r.steady_calls));
    // Flushes so that each row appears as soon as it is measured, since large sizes can take a
    // long time.
    std::fflush(stdout);
    rows.push_back(std::move(r));
  }
  // Per-operation counts for each size, printed after the whole table.
  fmt::print("host calls per sync:\n");
  for (const auto& r : rows) {
    if (r.first >= 0) fmt::print("{:>7} first: {}\n", r.users, CountsText(r.first_calls));
    fmt::print("{:>7} steady:{}\n", r.users, CountsText(r.steady_calls));
    fmt::print("{:>7} floor: {}\n", r.users, CountsText(r.steady_floor_calls));
  }
  return 0;
}
