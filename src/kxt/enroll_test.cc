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

TEST(EnrollmentToken, Parse) {
  auto full = parseClientEnrollmentToken(Token(R"({"u":"https://p.example.com","s":")" + Secret("sek", "acme") + R"("})"));
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->secret, "sek");
  EXPECT_EQ(full->team, "acme");
  EXPECT_EQ(full->url, "https://p.example.com");

  auto no_url = parseClientEnrollmentToken(Token(R"({"s":")" + Secret("sek", "acme") + R"(","x":1})"));
  ASSERT_TRUE(no_url);
  EXPECT_EQ(no_url->url, "");  // the default API URL is used

  for (std::string bad : {Token(R"({"u":"x","s":"not*base64"})"), std::string("%%%"), Token("[1]"),
                          Token(R"({"s":")" + Base64URLEncode("nope") + R"("})")}) {
    EXPECT_FALSE(parseClientEnrollmentToken(bad)) << bad;
  }
}

TEST(EnrollmentToken, LoadTrimsAndReportsMissingFiles) {
  std::string path = testing::TempDir() + "/enroll-token-" + std::to_string(::getpid());
  std::ofstream(path) << "  " << Token(R"({"s":")" + Secret("sek", "acme") + R"("})") << "\n";
  auto t = loadEnrollmentToken(path);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->team, "acme");
  std::filesystem::remove(path);
  auto missing = loadEnrollmentToken(path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace kx::kxt
