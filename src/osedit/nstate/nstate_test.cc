/*
 * Tests key strings, matrix construction errors and Compute's input checks, comparing exact error
 * messages.
 */
#include "osedit/nstate/nstate.h"

#include <gtest/gtest.h>

namespace kx::osedit::nstate {
namespace {

const Types kTypes = {{"name", 3}, {"status", 4}};

TEST(NstateTest, KeyStringInGivenOrder) {
  // States is a std::map, but the key follows the order of the names passed, not the map's order.
  States s = {{"status", 2}, {"revoke_sessions", 1}, {"name", 2}};
  EXPECT_EQ(*KeyString(s, {"name", "revoke_sessions", "status"}),
            "name=2;revoke_sessions=1;status=2;");
  EXPECT_EQ(*KeyString(s, {}), "");
  EXPECT_EQ(KeyString(s, {"name", "gname"}).error().Message(),
            "nstate: state key 'gname' not found in input");
}

TEST(NstateTest, ConstructionErrors) {
  // Rows 0 and 2 give the same combination in different orders. Both become name=0;status=1;, so
  // the error reports 0 == 2 and prints row 2 with action 7.
  auto dup = New(kTypes, {H{{{"name", 0}, {"status", 1}}, 4},
                          H{{{"name", 1}, {"status", 1}}, 4},
                          H{{{"status", 1}, {"name", 0}}, 7}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "nstate: duplicate match: name=0;status=1;, matcher 0 == 2 = {map[name:0 status:1] 7}");

  // A row without status fails in KeyString during precompute, before any duplicate check.
  auto missing = New(kTypes, {H{{{"name", 0}}, 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "nstate: state key 'status' not found in input");

  // The same combination listed under two actions is a duplicate too.
  auto twice = NewByAction({{"g", 2}}, {{1, {{{"g", 0}}}}, {2, {{{"g", 1}}, {{"g", 0}}}}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "nstate: duplicate match: g=0;, matcher 0 == 2 = {map[g:0] 2}");
}

TEST(NstateTest, ComputeValidatesInput) {
  // Rows cover only part of the space: the gaps are found by Compute.
  auto m = New(kTypes, {H{{{"name", 2}, {"status", 3}}, 9}, H{{{"name", 0}, {"status", 0}}, 1}});
  ASSERT_TRUE(m) << m.error().Message();
  struct Case {
    States in;
    std::string want;
  };
  const Case cases[] = {
      {{{"name", 2}, {"status", 3}}, "9"},
      {{{"name", 0}, {"status", 0}}, "1"},
      {{{"name", 2}, {"status", 3}, {"revoke", 0}},
       "nstate: invalid input state revoke=0: type not known"},
      {{{"name", 2}}, "nstate: invalid input state status: missing type"},
      {{{"name", 3}, {"status", 0}}, "nstate: invalid input state name=3: value is over count"},
      {{{"name", 0}, {"status", UINT64_MAX}},
       "nstate: invalid input state status=18446744073709551615: value is over count"},
      {{{"name", 1}, {"status", 2}}, "nstate: handler missing for state: name=1;status=2;"},
  };
  for (const auto& c : cases) {
    auto got = m->Compute(c.in);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Message(), c.want);
  }
}

TEST(NstateTest, ZeroCountAcceptsNoValue) {
  // A count of 0 leaves no valid value, so even 0 fails the >= check. No rows are needed to build.
  auto m = New({{"x", 0}}, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Compute({{"x", 0}}).error().Message(),
            "nstate: invalid input state x=0: value is over count");
}

}  // namespace
}  // namespace kx::osedit::nstate
