/*
 * Tests for the settings API, run against a kxt.conf in a fresh temporary directory: loading with
 * defaults, printing, reading one key with its position, writing one key, and merging options into
 * a copy. Set and Get reopen the file on every call, so each assertion sees what is on disk at
 * that moment. The fixture clears KXT_DISCONNECTED_MODE_BETA both before and after each test,
 * because Load lets that variable override the beta section.
 */
#include "kxt/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kx::kxt::config {
namespace {

// Each test gets its own mkdtemp directory, and path_ names a kxt.conf inside it. That file does
// not exist until WriteConf or a Set that changes a value creates it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kxtconfig-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/kxt.conf";
    unsetenv("KXT_DISCONNECTED_MODE_BETA");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unsetenv("KXT_DISCONNECTED_MODE_BETA");
  }
  // The stream truncates, so each call replaces the whole file.
  void WriteConf(std::string_view text) { std::ofstream(path_) << text; }
  // A missing file reads as the empty string, which lets "before" snapshots work even while no
  // file exists yet.
  std::string ReadConf() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Result<void> SetKey(std::string_view section, std::string_view key, std::string_view value) {
    return Set(Context::Background(), path_, section, key, value);
  }
  std::string dir_, path_;
};

// Defaults count as set but carry no source position. Fullscreen and keys have no default, so they
// stay unset or empty. Print only reports a missing file and never creates it.
TEST_F(ConfigTest, DefaultsWithoutAFile) {
  auto c = Load(path_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->RDP.Screensize.Value(), "1024x768");
  EXPECT_TRUE(c->RDP.Screensize.IsSet());
  EXPECT_FALSE(c->RDP.Screensize.Source().IsValid());
  EXPECT_TRUE(c->SSH.SavePrivatekeyPasswords.Value());
  EXPECT_TRUE(c->Beta.SSHBridgeV3.Value());
  EXPECT_FALSE(c->Beta.DisconnectedMode.Value());
  EXPECT_TRUE(c->Beta.DisconnectedMode.IsSet());
  EXPECT_TRUE(c->Beta.AccessRequests.Value());
  EXPECT_TRUE(c->Network.TLSUseBundledCAs.Value());
  EXPECT_FALSE(c->RDP.Fullscreen.IsSet());
  EXPECT_FALSE(c->SSHAgent.Keys.Value().has_value());
  EXPECT_EQ(c->Client.TimeoutSeconds.Value(), 0);
  EXPECT_EQ(c->Network.ForwardProxy.Value(), "");
  std::ostringstream out;
  ASSERT_TRUE(Print(path_, out));
  EXPECT_EQ(out.str(), "# File \"" + path_ + "\" does not exist. All options using default values.\n");
  EXPECT_FALSE(std::filesystem::exists(path_));

  // The file is written without a final newline; Print adds a "# From" header and ends the text
  // with a newline.
  WriteConf("section \"rdp\" {\n  fullscreen = true\n}");
  std::ostringstream shown;
  ASSERT_TRUE(Print(path_, shown));
  EXPECT_EQ(shown.str(), "# From \"" + path_ + "\"\nsection \"rdp\" {\n  fullscreen = true\n}\n");
}

// The file says false. The value "1" overrides it, while "yes" leaves the file's false in force.
TEST_F(ConfigTest, DisconnectedModeFromTheEnvironment) {
  WriteConf("section \"beta\" {\n  disconnected_mode = false\n}\n");
  setenv("KXT_DISCONNECTED_MODE_BETA", "1", 1);
  EXPECT_TRUE(Load(path_)->Beta.DisconnectedMode.Value());
  setenv("KXT_DISCONNECTED_MODE_BETA", "yes", 1);
  EXPECT_FALSE(Load(path_)->Beta.DisconnectedMode.Value());
}

TEST_F(ConfigTest, DecodeErrorsNameThePosition) {
  WriteConf("section \"ssh\" {\n  enable = true\n    bogus = 1\n}\n");
  EXPECT_EQ(Load(path_).error().Message(), "At " + path_ + ":2:3: unknown key: ssh.enable");
  WriteConf("section \"ssh\" {\n  port_forward_method = \"nc\"\n    bogus = 1\n}\n");
  EXPECT_EQ(Load(path_).error().Message(), "At " + path_ + ":3:5: unknown key: ssh.bogus");
  // Set loads the file first, so it refuses to edit a file that does not parse.
  EXPECT_EQ(SetKey("ssh", "port_forward_method", "native").error().Message(),
            "At " + path_ + ":3:5: unknown key: ssh.bogus");
}

TEST_F(ConfigTest, SetWritesOnlyChangedValidValues) {
  // "true" equals the default text, so nothing is written and the file stays absent.
  ASSERT_TRUE(SetKey("ssh", "save_privatekey_passwords", "true"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  // A real change creates the file with owner-only mode 0600.
  ASSERT_TRUE(SetKey("ssh", "save_privatekey_passwords", "false"));
  EXPECT_EQ(ReadConf(), "section \"ssh\" {\n  save_privatekey_passwords = false\n}\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    std::string section, key, value;
    std::string error;     // empty: accepted
    std::string readback;  // Get afterwards, when accepted
  };
  std::vector<Case> cases = {
      {"ssh", "port_forward_method", "", "", ""},
      {"ssh", "port_forward_method", "NC", "config: invalid value for 'ssh.port_forward_method'. Must be one of native, netcat, nc", ""},
      {"network", "forward_proxy", "proxy.example:3128", "", "http://proxy.example:3128"},
      {"network", "forward_proxy", "ftp://proxy.example", "config: invalid network.forward_proxy: unsupported scheme 'ftp'", ""},
      {"network", "forward_proxy", "HTTPS://user:pw@Proxy:8443", "", "https://user:pw@Proxy:8443"},
      {"rdp", "screensize", "1024X768", "config: 'rdp.screensize' must be a resolution in the form of WxH", ""},
      {"rdp", "screensize", "0x0", "", "0x0"},
      {"rdp", "screensize", "1x2x3",
       "config: 'rdp.screensize': failed to parse height 1x2x3: ParseUint: parsing \"2x3\": invalid syntax", ""},
      {"rdp", "screensize", "-1x2",
       "config: 'rdp.screensize': failed to parse width -1x2: ParseUint: parsing \"-1\": invalid syntax", ""},
      {"rdp", "fullscreen", "yes", "config: 'rdp.fullscreen' must be true or false not 'yes'", ""},
      {"rdp", "client", "mstsc", "config: 'rdp.client' is not used on this platform", ""},
      {"service_auth", "enable", "YES", "", "true"},
      {"service_auth", "enable", "maybe", "config: 'service_auth.enable' must be true or false, not 'maybe'", ""},
      {"ssh_agent", "enable", "YES", "config: 'ssh_agent.enable' must be true or false not 'YES'", ""},
      {"ssh_agent", "keys", R"(["a","b"])", "", R"(["a","b"])"},
      {"ssh_agent", "keys", "[1]", "config: 'ssh_agent.keys' must be a list of strings: an element is not a string from '[1]'", ""},
      {"client", "timeout_seconds", "-5", "", "-5"},
      {"client", "timeout_seconds", "5s", "ParseInt: parsing \"5s\": invalid syntax", ""},
      {"beta", "access_requests", "false", "config: invalid key 'beta.access_requests'", ""},
      {"forward_client_trust", "enable", "sometimes",
       "config: invalid value for 'client_trust_forwarding.enable'. Must be one of always, ask, never", ""},
      {"update", "release_channel", "nightly", "config: invalid value for 'update.release_channel'. Must be one of stable, preview, test", ""},
      {"nope", "x", "1", "unknown section: nope", ""},
      {"ssh", "nope", "1", "unknown key: nope in section ssh", ""},
  };
  // Cases run in order against one file, so a later case starts from what the earlier accepted
  // ones wrote. A rejected Set must leave the bytes unchanged.
  for (const auto& c : cases) {
    std::string before = ReadConf();
    Result<void> s = SetKey(c.section, c.key, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.section << "." << c.key << "=" << c.value;
      EXPECT_EQ(s.error().Message(), c.error);
      EXPECT_EQ(ReadConf(), before);
      continue;
    }
    ASSERT_TRUE(s) << c.section << "." << c.key << "=" << c.value << ": " << s.error().Message();
    auto got = Get(path_, c.section, c.key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, c.readback) << c.section << "." << c.key;
  }
  // An unset list on a missing file reads back as "null".
  EXPECT_EQ(Get(dir_ + "/none.conf", "ssh_agent", "keys")->value, "null");
}

// Column 23 is the first digit of 42: two spaces, the 15-letter key, " = " and two more spaces
// come before it.
TEST_F(ConfigTest, GetReportsWhereTheFileSetIt) {
  WriteConf("section \"client\" {\n  timeout_seconds =   42\n}\n");
  auto got = Get(path_, "client", "timeout_seconds");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "42");
  EXPECT_EQ(got->position.line, 2);
  EXPECT_EQ(got->position.column, 23);
  auto def = Get(path_, "rdp", "screensize");
  EXPECT_EQ(def->value, "1024x768");
  // A default value reports the zero Position.
  EXPECT_EQ(def->position, Position{});
}

// "bogus" fails validation and "nodot" has no section separator, so both are skipped. The other
// two options still apply, and base keeps none of them.
TEST_F(ConfigTest, MergeSkipsFailingOptionsOnACopy) {
  Config base = NewDefaultConfig();
  Config merged = base.MergeFromOptions({{"ssh.port_forward_method", std::string("bogus")},
                                         {"forward_client_trust.enable", std::string("never")},
                                         {"nodot", std::string("x")},
                                         {"ssh.insecure_forward_agent", std::string("host")}});
  EXPECT_FALSE(merged.SSH.PortForwardMethod.IsSet());
  EXPECT_EQ(merged.ClientTrustForwarding.Enable.Value(), "never");
  EXPECT_EQ(merged.SSH.InsecureForwardAgent.Value(), "host");
  EXPECT_FALSE(base.ClientTrustForwarding.Enable.IsSet());
  EXPECT_FALSE(base.SSH.InsecureForwardAgent.IsSet());

  Config c = NewDefaultConfig();
  ASSERT_TRUE(c.Apply("ssh_agent", "keys", std::string(R"(["k"])")));
  Config copy = c.Duplicate();
  // The duplicate owns its own list: changing it leaves c's ["k"] intact.
  ASSERT_TRUE(copy.Apply("ssh_agent", "keys", std::string(R"(["other"])")));
  EXPECT_EQ(*c.SSHAgent.Keys.Value(), std::vector<std::string>{"k"});
  // Validate converts as well as checks. An int64 of 1 becomes true for a boolean key, while a
  // bool is refused for an integer key.
  EXPECT_EQ(c.Validate("bogus", "k", std::string("v")).error().Message(), "config: invalid section 'bogus'");
  EXPECT_EQ(c.Validate("client", "timeout_seconds", true).error().Message(),
            "config: invalid value for 'client.timeout_seconds'. Must be an integer");
  EXPECT_EQ(std::get<bool>(*c.Validate("service_auth", "enable", int64_t{1})), true);
}

}  // namespace
}  // namespace kx::kxt::config
