/*
 * Tests URL scheme registration on a simulated host whose registry, environment and OS version the
 * fixture controls. SetUp places a dummy Kestrix.exe under the simulated root and points
 * LOCALAPPDATA at it. Written counts the values present under every key RegisterURLHandler can
 * write.
 */
#include "localkx/winreg/winreg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/winsim/facts.h"
#include "lib/winsim/registry.h"
#include "lib/winsim/testing.h"
#include "xsys/xwin/log_capture_test.h"
#include "xsys/xwin/syscall.h"

namespace kx::localkx::winreg {
namespace {

namespace fs = std::filesystem;
using winsim::ScopedHost;

class UrlHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = sim_.root() / "local";
    fs::create_directories(base_ / "Apps/Kestrix");
    std::ofstream(base_ / "Apps/Kestrix/Kestrix.exe") << "exe";
    setenv("LOCALAPPDATA", base_.c_str(), 1);
  }
  void TearDown() override { unsetenv("LOCALAPPDATA"); }

  // This changes only the reported OS version, the input to RegisterURLHandler's version check.
  void SetVersion(uint32_t major, uint32_t minor, uint32_t build) {
    winsim::Facts facts;
    auto f = facts.Get();
    f->os.major = major, f->os.minor = minor, f->os.build = build;
    ASSERT_TRUE(facts.Set(*f));
  }
  size_t Written() {
    size_t n = 0;
    for (const char* key : {"SOFTWARE\\CLASSES\\kestrix", "SOFTWARE\\CLASSES\\kestrix\\shell\\open\\command",
                            "SOFTWARE\\CLASSES\\kestrix\\DefaultIcon", "SOFTWARE\\CLASSES\\KestrixProtocolHandler",
                            "SOFTWARE\\CLASSES\\KestrixProtocolHandler\\shell\\open\\command",
                            "SOFTWARE\\KestrixProtocolHandler\\Capabilities\\URLAssociations",
                            "SOFTWARE\\RegisteredApplications"}) {
      // A missing key adds nothing rather than failing the count.
      auto values = winsim::Registry().Values(winsim::HKEY_CURRENT_USER, key);
      if (values) n += values->size();
    }
    return n;
  }

  ScopedHost sim_;
  fs::path base_;
};

TEST_F(UrlHandler, ValuesByVersion) {
  // Four values are written below 6.2.9200 and eight at or above it; keys are deleted before each
  // case so counts don't carry over.
  struct Case {
    uint32_t major, minor, build;
    size_t values;
  } cases[] = {{6, 1, 7601, 4}, {6, 2, 9200, 8}, {10, 0, 19045, 8}};
  for (const auto& c : cases) {
    for (const char* key : {"SOFTWARE\\CLASSES", "SOFTWARE\\KestrixProtocolHandler", "SOFTWARE\\RegisteredApplications"})
      (void)winsim::Registry().DeleteKey(winsim::HKEY_CURRENT_USER, key);
    SetVersion(c.major, c.minor, c.build);
    ASSERT_TRUE(RegisterURLHandler());
    EXPECT_EQ(Written(), c.values) << c.major << "." << c.minor << "." << c.build;
  }
  // The command quotes the executable, --url and the %1 placeholder separately.
  std::string exe = base_.string() + "/Apps/Kestrix/Kestrix.exe";
  EXPECT_EQ(*xsys::xwin::ReadStringValue(URLHandlerCommandLocation), "\"" + exe + "\" \"--url\" \"%1\"");
  EXPECT_EQ(*xsys::xwin::ReadStringValue(URLHandlerIconLocation), exe);
  EXPECT_EQ(*xsys::xwin::ReadStringValue(URLHandlerRegisteredApplicationsLocation),
            "SOFTWARE\\KestrixProtocolHandler\\Capabilities");
}

TEST_F(UrlHandler, AppDataWhenNoLocalAppData) {
  // An empty LOCALAPPDATA counts as unset, so exePath uses APPDATA.
  setenv("LOCALAPPDATA", "", 1);
  setenv("APPDATA", base_.c_str(), 1);
  auto path = exePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, base_.string() + "/Apps/Kestrix/Kestrix.exe");
  unsetenv("APPDATA");
}

TEST_F(UrlHandler, NothingWrittenWithoutTheClient) {
  fs::remove_all(base_ / "Apps");
  testing::LogCapture logs;
  // Both lookups warn, first exePath and then locateKestrix for the path above the test binary,
  // and registration fails before writing any value.
  EXPECT_FALSE(RegisterURLHandler());
  EXPECT_EQ(logs.Count("Could not find Kestrix.exe at expected path"), 2);
  EXPECT_EQ(Written(), 0u);
}

}  // namespace
}  // namespace kx::localkx::winreg
