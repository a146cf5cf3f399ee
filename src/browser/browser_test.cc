/*
 * Runs OpenURL with a recording launcher to check which addresses start a browser and the message
 * for each refusal, and checks the KXT_NO_BROWSER switch. Then runs it once with the real launcher
 * and a PATH where xdg-open can't be found, to check that the failure comes back as an error.
 */
#include "browser/browser.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kx::browser {
namespace {

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KXT_NO_BROWSER");
    // Records each address instead of starting anything; TearDown puts the previous launcher back
    // so later tests get the real one.
    old_ = SetLauncher([this](const std::string& url) {
      started_.push_back(url);
      return Ok();
    });
  }
  void TearDown() override {
    SetLauncher(old_);
    unsetenv("KXT_NO_BROWSER");
  }
  Launcher old_;
  std::vector<std::string> started_;
};

TEST_F(BrowserTest, OnlyHttpsWithValidHostAndPortStarts) {
  struct Case {
    std::string url;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"https://login.example.com/approve/1?x=y", ""},
      {"HTTPS://Login.Example.com/a", ""},
      {"https://127.0.0.1:8443/approve/1", ""},
      {"https://[::1]:8443/approve", ""},
      {"https://example.com:65535/", ""},
      {"http://example.com/", "only 'https' scheme is permitted"},
      {"https://localhost/", "not a valid RFC1123 hostname or IP address"},
      {"https://-bad.example.com/", "not a valid RFC1123 hostname or IP address"},
      {"https://example.1com/", "not a valid RFC1123 hostname or IP address"},
      {"https://bad_host.example.com/", "not a valid RFC1123 hostname or IP address"},
      {"https://example.com:0/", "port number outside valid range"},
      {"javascript:alert(1)", "could not parse URL: "},
      {"not a url", "could not parse URL: "},
  };
  for (const Case& c : cases) {
    started_.clear();
    Result<void> r = OpenURL(c.url);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().Message();
      EXPECT_EQ(started_.size(), 1u) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      // A prefix match, since the text after "could not parse URL: " comes from libcurl.
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << c.url << ": " << r.error().Message();
      EXPECT_TRUE(started_.empty()) << c.url;
    }
  }
}

TEST_F(BrowserTest, NoBrowserSwitch) {
  // An empty value does not switch opening off, so this call reaches the recorder; "0" does switch
  // it off, so the count stays at one.
  setenv("KXT_NO_BROWSER", "", 1);
  EXPECT_TRUE(OpenURL("https://example.com/"));
  setenv("KXT_NO_BROWSER", "0", 1);
  Result<void> r = OpenURL("https://example.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "KXT_NO_BROWSER is set");
  EXPECT_EQ(started_.size(), 1u);
}

// Uses the real StartBrowser. PATH is restored before any assertion, so a failure doesn't leave it
// pointing nowhere.
TEST(BrowserStart, MissingProgramIsReported) {
  const char* path = std::getenv("PATH");
  std::string saved = path ? path : "";
  setenv("PATH", "/nonexistent", 1);
  unsetenv("KXT_NO_BROWSER");
  Result<void> r = OpenURL("https://example.com/");
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("xdg-open"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace kx::browser
