#include <gtest/gtest.h>

#include "client/lmx/models.h"

namespace kx::client::lmx {
namespace {

TEST(Conventions, Smoke) {
  Secret s;
  ASSERT_TRUE(s.UnmarshalJSON(R"({"id":"a","name":"b"})"));
  EXPECT_EQ(*s.MarshalJSON(), R"({"id":"a","name":"b"})");
}

}  // namespace
}  // namespace kx::client::lmx
