#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/unique_fd.h"

namespace {

// Searches this process's memory map, which lists each mapped shared object by file name.
bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find("libcurl") != std::string::npos;
}

// Write callback: it appends the chunk to the std::string given as WRITEDATA and reports all of it
// consumed, since a shorter return makes libcurl stop the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class LazyCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lazycurl-XXXXXX";
    kx::UniqueFd fd(::mkstemp(tmpl));
    ASSERT_TRUE(fd);
    path_ = tmpl;
    for (int i = 0; i < 100; ++i) body_ += char('a' + i % 26);
    ASSERT_EQ(::write(fd.get(), body_.data(), body_.size()), ssize_t(body_.size()));
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  std::string path_, body_;
};

// The first test of the binary: nothing has called libcurl yet.
TEST_F(LazyCurlTest, MapsLibcurlOnlyOnFirstCall) {
  EXPECT_FALSE(CurlMapped());
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CurlMapped());
  curl_easy_cleanup(h);
}

// Each option class (long, pointer, function, 64-bit offset) must reach
// libcurl with its value intact: a local file read shows each one's effect.
TEST_F(LazyCurlTest, ForwardsEveryOptionClass) {
  struct Case {
    const char* name;
    std::function<void(CURL*)> set;
    CURLcode code;
    std::string want;
  };
  // Resuming at 90 of the 100 bytes leaves the last 10 bytes. Offset 200 lies past the end, so
  // libcurl fails with CURLE_BAD_DOWNLOAD_RESUME and writes nothing.
  const Case cases[] = {
      {"whole file", [](CURL*) {}, CURLE_OK, body_},
      {"long: resume offset", [](CURL* h) { curl_easy_setopt(h, CURLOPT_RESUME_FROM, 90L); }, CURLE_OK,
       body_.substr(90)},
      {"long: no body", [](CURL* h) { curl_easy_setopt(h, CURLOPT_NOBODY, 1L); }, CURLE_OK, ""},
      {"offset: resume", [](CURL* h) { curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t(95)); },
       CURLE_OK, body_.substr(95)},
      {"long: range past the end", [](CURL* h) { curl_easy_setopt(h, CURLOPT_RESUME_FROM, 200L); },
       CURLE_BAD_DOWNLOAD_RESUME, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    std::string got;
    std::string url = "file://" + path_;
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &got), CURLE_OK);
    // CURLOPT_PRIVATE stores a pointer that CURLINFO_PRIVATE reads back, so the getinfo wrapper
    // must return the same address.
    ASSERT_EQ(curl_easy_setopt(h, CURLOPT_PRIVATE, &got), CURLE_OK);
    c.set(h);
    EXPECT_EQ(curl_easy_perform(h), c.code);
    EXPECT_EQ(got, c.want);
    void* priv = nullptr;
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv), CURLE_OK);
    EXPECT_EQ(priv, &got);
    curl_easy_cleanup(h);
  }
}

TEST_F(LazyCurlTest, ParsesURLs) {
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://example.test:8443/a?b=c", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.test");
  curl_free(host);
  // A space inside the host is rejected by the URL parser, so a failure code must also come back
  // through the wrapper.
  EXPECT_NE(curl_url_set(u, CURLUPART_URL, "https://exa mple.test/", 0), CURLUE_OK);
  curl_url_cleanup(u);
}

}  // namespace
