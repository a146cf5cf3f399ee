/*
 * Tests CreateViper with ProgramData and LOCALAPPDATA pointed at a fresh temporary directory. It
 * covers a missing file with and without fallback, the file alone versus merged with defaults,
 * environment overrides, and override files with an unknown extension, flags or broken contents.
 * The fixture also installs a host probe so that appdir resolves its directories from those
 * variables.
 */
#include "gateway/gwd/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"

namespace kx::gateway::gwd::config {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class GatewayConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX part in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kx-gwconfig-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("ProgramData", (dir_ + "/ProgramData").c_str(), 1);
    setenv("LOCALAPPDATA", (dir_ + "/Local").c_str(), 1);
    // Cleared so that a value left in the process environment cannot change the ListenPort
    // results.
    unsetenv("KXT_GATEWAYD_LISTENPORT");
    // The probe answers variable lookups through getenv, so the variables set above decide
    // appdir's directories; the other two members are left null.
    appdir::SetHostProbe(appdir::HostProbe{[](const std::string& n) {
                                             const char* v = getenv(n.c_str());
                                             return std::string(v ? v : "");
                                           },
                                           nullptr, nullptr});
    // The config directory must exist before the tests write files into it.
    fs::create_directories(ConfDir());
  }
  void TearDown() override {
    appdir::ResetHostProbe();
    unsetenv("KXT_GATEWAYD_LISTENPORT");
    fs::remove_all(dir_);
  }
  std::string ConfDir() const { return dir_ + "/ProgramData/Kestrix"; }
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // path is returned.
  std::string Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

// No file exists, so the search fails. The message quotes an empty path and still names the
// searched config name.
TEST_F(GatewayConfigTest, MissingFileFailsWithTheQuotedEmptyPath) {
  auto r = CreateViper(nullptr, "", false, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("could not read config file \"\": ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("kxt-gatewayd"), std::string::npos);
  // With the fallback the defaults stand in for the file.
  auto fb = CreateViper(nullptr, "", true, true);
  ASSERT_TRUE(fb) << fb.error().Message();
  // 7234 comes from the defaults because no file was read.
  EXPECT_EQ((*fb)->GetInt("ListenPort"), 7234);
}

// Values read from the file come back as strings ("8000", "true"), while defaults keep their JSON
// types. Keys are lower case. The LDAP section merges the file's useldaps with the default
// starttls and ldapsport.
TEST_F(GatewayConfigTest, FileAloneOrMergedWithEveryDefault) {
  Write(ConfDir() + "/kxt-gatewayd.yaml", "ListenPort: 8000\nLDAP:\n  UseLDAPS: true\n");
  auto bare = CreateViper(nullptr, "", false, false);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ((*bare)->ConfigFileUsed(), ConfDir() + "/kxt-gatewayd.yaml");
  EXPECT_EQ((*bare)->AllSettings(), json::parse(R"({"listenport": "8000", "ldap": {"useldaps": "true"}})"));

  auto full = CreateViper(nullptr, "", false, true);
  ASSERT_TRUE(full);
  json all = (*full)->AllSettings();
  EXPECT_EQ(all["listenport"], "8000");
  EXPECT_EQ(all["ldap"], json::parse(R"({"useldaps": "true", "starttls": true, "ldapsport": 636})"));
  for (const char* key : {"accessport", "listenaddress", "loglevel", "rdp", "sessionlogflushinterval",
                          "sessionlogmaxbuffersize", "sessionlogtempstoragedirectory", "tlsusebundledcas",
                          "refuseconnections", "logfilenameformats", "statedir", "setuptokenfile",
                          "logdestinations"}) {
    EXPECT_TRUE(all.contains(key)) << key;
  }
  EXPECT_EQ(all["rdp"], json::parse(R"({"enabled": false, "maximumactivesessions": 20, "verboselogging": true})"));
  // The setup token resolves under ProgramData; the state and log directories resolve under Local.
  EXPECT_EQ(all["setuptokenfile"], ConfDir() + "/kxt-gatewayd/setup.token");
  EXPECT_EQ(all["statedir"], dir_ + "/Local/Kestrix/kxt-gatewayd");
  EXPECT_EQ(all["logdestinations"][0]["logdir"], dir_ + "/Local/Kestrix/kxt-gatewayd/logs");
  EXPECT_TRUE((*full)->GetBool("LDAP.UseLDAPS"));
  EXPECT_TRUE((*full)->GetBool("ldap.starttls"));
}

// The environment's 9001 wins over the file's 8000 even without defaults, and AllSettings keeps it
// as the string "9001".
TEST_F(GatewayConfigTest, EnvironmentOverridesTheFile) {
  Write(ConfDir() + "/kxt-gatewayd.json", R"({"ListenPort": 8000})");
  setenv("KXT_GATEWAYD_LISTENPORT", "9001", 1);
  auto r = CreateViper(nullptr, "", false, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->GetInt("ListenPort"), 9001);
  EXPECT_EQ((*r)->AllSettings()["listenport"], "9001");
}

// The .conf extension is unknown, so the file is read as YAML. The flags apply because
// use_defaults is true.
TEST_F(GatewayConfigTest, OverrideFileOfAnUnknownExtensionIsYaml) {
  std::string path = Write(dir_ + "/settings.conf", "ListenPort: 8100\nRDP:\n  Enabled: true\n");
  CommandFlags flags{.log_level = "DEBUG", .syslog = true};
  auto r = CreateViper(&flags, path, false, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->GetInt("ListenPort"), 8100);
  EXPECT_TRUE((*r)->GetBool("RDP.Enabled"));
  EXPECT_EQ((*r)->GetString("LogLevel"), "DEBUG");
  EXPECT_TRUE((*r)->GetBool("Syslog"));
  // A broken override fails unless asked to fall back.
  std::string bad = Write(dir_ + "/bad.toml", "ListenPort = [");
  auto failed = CreateViper(nullptr, bad, false, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("could not read config file \"" + bad + "\": "));
  EXPECT_TRUE(CreateViper(nullptr, bad, true, false));
}

}  // namespace
}  // namespace kx::gateway::gwd::config
