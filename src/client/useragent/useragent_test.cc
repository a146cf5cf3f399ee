/*
 * Checks the User-Agent text with and without attributes. It also checks that the Default family
 * hands out one shared builder and sets its application name, and that building and setting can
 * run at the same time from two threads.
 */
#include "client/useragent/useragent.h"

#include <gtest/gtest.h>

#include <thread>

#include "version/version.h"

namespace kx::client::useragent {
namespace {

TEST(UserAgent, FormatWithAndWithoutAttributes) {
  userAgentBuilder b("kxtd");
  EXPECT_EQ(b.Build(), "kestrix.go/" + version::Version() + " (kxtd;)");
  b.SetAttribute("o", "wa");
  b.SetAttribute("o", "wa");  // replaces, never accumulates
  EXPECT_EQ(b.Build(), "kestrix.go/" + version::Version() + " (kxtd; o:wa)");
  b.SetAttribute("k", "f");
  // The map orders by key, so "k" comes before "o"; the test accepts either order.
  std::string s = b.Build();
  EXPECT_TRUE(s == "kestrix.go/" + version::Version() + " (kxtd; k:f o:wa)" ||
              s == "kestrix.go/" + version::Version() + " (kxtd; o:wa k:f)") << s;
}

TEST(UserAgent, DefaultFamilySetsTheProcessWideApp) {
  Builder& b = DefaultKXTD();
  EXPECT_EQ(&b, &Default());
  EXPECT_NE(b.Build().find("(kxtd;"), std::string::npos);
  DefaultKXT();
  EXPECT_NE(Default().Build().find("(kxt;"), std::string::npos);
  // The builder is process-wide, so this puts back the "kxtd" name that the test set first.
  DefaultKXTD();
}

TEST(UserAgent, ConcurrentBuildAndSet) {
  userAgentBuilder b("kxtd");
  // The jthread joins when it leaves scope, after this thread's builds are done.
  std::jthread t([&] { for (int i = 0; i < 1000; ++i) b.SetAttribute("o", "wa"); });
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(b.Build().empty());
}

}  // namespace
}  // namespace kx::client::useragent
