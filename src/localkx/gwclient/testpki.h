// The certificates of tests/standin_gateway/mkpki.sh, made once per test
// binary, for the gateway client's tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kx::localkx::gwclient::testpki {

inline std::string ReadText(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline const std::string& Pki() {
  static const std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path() / ("gwclient-pki-" + std::to_string(getpid()));
    EXPECT_EQ(std::system((std::string(KX_MKPKI) + " " + d).c_str()), 0);
    return d;
  }();
  return dir;
}

inline std::string P(const std::string& name) { return Pki() + "/" + name; }

}  // namespace kx::localkx::gwclient::testpki
