#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "base/instrumented.h"
#include "base/process.h"
#include "lib/winsim/accounts.h"
#include "lib/winsim/testing.h"
#include "xsys/xwin/users.h"

namespace kx {
namespace {

struct Output {
  int code = -1;
  std::string out, err;
};

Output Simhost(const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = {SIMHOST};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto r = RunProcess(ctx, opts);
  cancel();
  if (!r) return {-1, "", r.error().Message()};
  return {r->status.code, r->out, r->err};
}

std::string Field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ": ")) return line.substr(key.size() + 2);
  return "";
}

TEST(Simhost, ShowsWhatTheLayerDid) {
  winsim::ScopedHost sim;
  ASSERT_TRUE(xsys::xwin::AddUser("kxuser", "pw"));
  EXPECT_EQ(Field(Simhost({"user", "show", "kxuser"}).out, "flags"), "66115");
  ASSERT_TRUE(xsys::xwin::EnableUser("kxuser"));
  EXPECT_EQ(Field(Simhost({"user", "show", "KXUSER"}).out, "flags"), "66113");
  EXPECT_EQ(xsys::xwin::AddUser("kxuser", "pw").error().Message(), "NetUserAdd error: NERR_UserExists");

  ASSERT_EQ(Simhost({"fault", "add", "NetUserSetInfo", "--code", "2245", "--target", "kxuser"}).code, 0);
  EXPECT_EQ(xsys::xwin::ChangeUserPassword("kxuser", "x").error().Message(),
            "NetUserSetInfo error: NERR_PasswordTooShort");
  ASSERT_EQ(Simhost({"fault", "clear"}).code, 0);
  EXPECT_TRUE(xsys::xwin::ChangeUserPassword("kxuser", "x"));

  Output missing = Simhost({"user", "show", "nobody"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: The user name could not be found. (code 2221)\n");
}

TEST(Simhost, ConcurrentProcessesLoseNothing) {
  winsim::ScopedHost sim;
  constexpr int kWorkers = 4, kEach = kInstrumentedBuild ? 10 : 50;  // each instrumented process starts slowly
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([w, &failures] {
      for (int i = 0; i < kEach; ++i)
        if (Simhost({"user", "add", "p" + std::to_string(w) + "u" + std::to_string(i)}).code != 0) ++failures;
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);

  auto users = winsim::Accounts().ListUsers();
  ASSERT_TRUE(users);
  std::set<std::string> names;
  std::set<uint32_t> rids;
  for (const auto& u : *users) names.insert(u.name), rids.insert(u.rid);
  EXPECT_EQ(names.size(), 3u + kWorkers * kEach);
  EXPECT_EQ(rids.size(), names.size());
  Output listed = Simhost({"users"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 3 + kWorkers * kEach);
}

}  // namespace
}  // namespace kx
