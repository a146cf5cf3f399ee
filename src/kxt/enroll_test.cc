/*
 * Tests PlatformURL, the parsing of enrollment tokens and the loading of token files. Token and
 * Secret build the two layers of the token by hand: Secret encodes the inner object holding the
 * secret and team, and Token encodes the outer JSON text as given. Values are pasted into the JSON
 * unescaped, so the inputs used here contain no quotes. The file test writes a token padded with
 * whitespace to a temporary path, reads it back, removes it, and then checks the missing-file
 * error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "kxt/commands.h"

namespace kx::kxt {
namespace {

std::string Token(const std::string& outer_json) { return Base64URLEncode(outer_json); }

std::string Secret(const std::string& secret, const std::string& team) {
  return Base64URLEncode(R"({"s":")" + secret + R"(","t":")" + team + R"("})");
}

// A host and port without a scheme is refused with how to write it, the
// parser's own wording kept after that.
TEST(PlatformURL, BareHostPortIsRefusedWithAFix) {
  struct Case {
    std::string given;
    std::string url;    // empty: refused
    std::string cause;  // kept after the sentence
  };
  // The colon-bearing IP form is refused by the URL parser itself, while "localhost:8443" parses
  // and is refused by the scheme check.
  const Case cases[] = {
      {"", "https://app.kestrix.com/v1", ""},
      {"kx.example", "https://kx.example/v1", ""},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/v1", ""},
      {"http://kx.example/api", "http://kx.example/api", ""},
      {"127.0.0.1:8443", "", "first path segment in URL cannot contain colon"},
      {"localhost:8443", "", "\"localhost\" reads as the scheme of the URL"},
      {"ftp://kx.example", "", "\"ftp\" reads as the scheme"},
  };
  for (const Case& c : cases) {
    auto r = PlatformURL(c.given);
    if (!c.url.empty()) {
      ASSERT_TRUE(r) << c.given << ": " << r.error().Message();
      EXPECT_EQ(*r, c.url);
      continue;
    }
    ASSERT_FALSE(r) << c.given;
    const std::string msg = r.error().Message();
    // Every refusal must begin with the hint sentence followed by ": ", and the cause must follow
    // somewhere after it.
    EXPECT_TRUE(msg.starts_with(Quote(c.given) + " is not a platform URL kxt can use; write it as https://HOST[:PORT]: "))
        << msg;
    EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
  }
}

TEST(EnrollmentToken, Parse) {
  auto full = parseClientEnrollmentToken(Token(R"({"u":"https://p.example.com","s":")" + Secret("sek", "acme") + R"("})"));
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->secret, "sek");
  EXPECT_EQ(full->team, "acme");
  EXPECT_EQ(full->url, "https://p.example.com");

  // Unknown outer members such as "x" are ignored.
  auto no_url = parseClientEnrollmentToken(Token(R"({"s":")" + Secret("sek", "acme") + R"(","x":1})"));
  ASSERT_TRUE(no_url);
  EXPECT_EQ(no_url->url, "");  // the default API URL is used

  // The four cases are, in order: an inner secret that is not base64, an outer text that is not
  // base64, an outer JSON array, and an inner text that is not JSON.
  for (std::string bad : {Token(R"({"u":"x","s":"not*base64"})"), std::string("%%%"), Token("[1]"),
                          Token(R"({"s":")" + Base64URLEncode("nope") + R"("})")}) {
    EXPECT_FALSE(parseClientEnrollmentToken(bad)) << bad;
  }
}

TEST(EnrollmentToken, LoadTrimsAndReportsMissingFiles) {
  // The process id keeps concurrent test runs from sharing the file.
  std::string path = testing::TempDir() + "/enroll-token-" + std::to_string(::getpid());
  std::ofstream(path) << "  " << Token(R"({"s":")" + Secret("sek", "acme") + R"("})") << "\n";
  auto t = loadEnrollmentToken(path);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->team, "acme");
  std::filesystem::remove(path);
  // The same path is loaded again after removal, to exercise the missing-file branch.
  auto missing = loadEnrollmentToken(path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace kx::kxt
