#include "kxtd/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/json.h"
#include "lib/log/logger.h"

namespace kx::kxtd::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kxtd-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
    local_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", dir_.c_str());
    appdir::SetHostProbe(appdir::HostProbe{[](const std::string& n) {
                                             const char* v = getenv(n.c_str());
                                             return std::string(v ? v : "");
                                           },
                                           nullptr, nullptr});
    fs::create_directories(ConfigDir());
  }
  void TearDown() override {
    appdir::ResetHostProbe();
    fs::remove_all(dir_);
  }
  std::string ConfigDir() const { return dir_ + "/Kestrix"; }

  void WriteConfig(const std::string& name, const std::string& text) {
    std::ofstream(ConfigDir() + "/" + name) << text;
  }

  Result<Options> Read(const std::string& file = "") {
    auto r = std::make_shared<Reader>();
    SetConfigDefaults(*r);
    if (!file.empty()) r->SetConfigFile(file);
    KX_TRY(r->ReadInConfig());
    Options o = NewOptionsFromConfig(r);
    KX_TRY(o.Validate());
    return o;
  }

  Options ReadDefaults() {
    auto r = std::make_shared<Reader>();
    SetConfigDefaults(*r);
    (void)r->ReadInConfig();
    return NewOptionsFromConfig(r);
  }

  std::string dir_;
  std::unique_ptr<ScopedEnv> local_;
};

std::string CaptureLog(const Options& o) {
  std::string out;
  log::StandardLogger().SetOutput([&](std::string_view line) { out += line; });
  o.Log();
  log::StandardLogger().SetOutput(log::StderrOutput());
  // Drop the time stamp.
  auto pos = out.find("level=");
  return pos == std::string::npos ? out : out.substr(pos);
}

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  Options o = ReadDefaults();
  EXPECT_TRUE(o.Validate());
  EXPECT_TRUE(o.AutoEnroll);
  EXPECT_EQ(o.StateDir, dir_ + "/Kestrix/state");
  EXPECT_EQ(o.TokenFile, dir_ + "/Kestrix/state/device.token");
  EXPECT_EQ(o.ServerFile, dir_ + "/Kestrix/state/device.server");
  EXPECT_EQ(o.BufferFile, dir_ + "/Kestrix/state/buffer.db");
  EXPECT_EQ(o.ObjectSyncDir, dir_ + "/Kestrix/state/osync");
  EXPECT_EQ(o.EnrollmentTokenFile, dir_ + "/Kestrix/enrollment.token");
  EXPECT_EQ(o.InitialURL, kDefaultInitialURL);
  EXPECT_EQ(o.LogLevel, "info");
  EXPECT_TRUE(o.LogRateLimiting);
  EXPECT_EQ(o.BrokerListenPort, 4421);
  EXPECT_EQ(o.BrokerAccessPort, 4421);
  EXPECT_EQ(o.SSHDPort, 22);
  EXPECT_TRUE(o.Labels.empty());
  EXPECT_FALSE(o.HasPlatformDefinedCapability(AccountStateManager));
  std::string line = CaptureLog(o);
  EXPECT_EQ(line, "level=info msg=\"Using Configuration\" AutoEnroll=true BrokerAccessPort=4421 BrokerListenPort=4421 "
                  "EnrollmentTokenFile=" + dir_ + "/Kestrix/enrollment.token Labels=\"{}\" LogLevel=info "
                  "LogRateLimiting=true SSHDPort=22\n");
}

TEST_F(ConfigTest, EveryFormatGivesTheSameOptionsAndLogEntry) {
  const std::string want_state = dir_ + "/custom/state";
  struct Case {
    std::string file, text;
  } cases[] = {
      {"kxtd.json", R"({"StateDir": ")" + want_state + R"(", "ForwardProxy": "http://bob:s3cret@proxy:3128",
        "SSHDPort": 2222, "AltNames": ["a.example", "b.example"], "Labels": {"env": "prod"},
        "DisableBroker": true, "BrokeredLoginGracePeriodInSeconds": 30})"},
      {"kxtd.toml", "StateDir = \"" + want_state + "\"\nForwardProxy = \"http://bob:s3cret@proxy:3128\"\n"
                    "SSHDPort = 2222\nAltNames = [\"a.example\", \"b.example\"]\nDisableBroker = true\n"
                    "BrokeredLoginGracePeriodInSeconds = 30\n[Labels]\nenv = \"prod\"\n"},
      {"kxtd.yaml", "StateDir: " + want_state + "\nForwardProxy: http://bob:s3cret@proxy:3128\nSSHDPort: 2222\n"
                    "AltNames:\n  - a.example\n  - b.example\nLabels:\n  env: prod\nDisableBroker: true\n"
                    "BrokeredLoginGracePeriodInSeconds: 30\n"},
      {"kxtd.hcl", "StateDir = \"" + want_state + "\"\nForwardProxy = \"http://bob:s3cret@proxy:3128\"\n"
                   "SSHDPort = 2222\nAltNames = [\"a.example\", \"b.example\"]\nLabels = { env = \"prod\" }\n"
                   "DisableBroker = true // switched off here\n"},
      {"kxtd.properties", "StateDir = " + want_state + "\nForwardProxy=http://bob:s3cret@proxy:3128\n"
                          "# comment\nSSHDPort: 2222\nAltNames = a.example b.example\nLabels = {\"env\":\"prod\"}\n"
                          "DisableBroker = true\n"},
      {"kxtd.env", "export StateDir=" + want_state + "\nForwardProxy=\"http://bob:s3cret@proxy:3128\"\n"
                   "SSHDPort=2222\nAltNames='a.example b.example'\nLabels={\"env\":\"prod\"}\nDisableBroker=1\n"},
      {"kxtd.ini", "; agent\nStateDir = " + want_state + "\nForwardProxy = http://bob:s3cret@proxy:3128\n"
                   "SSHDPort = 2222\nAltNames = a.example b.example\nLabels = {\"env\":\"prod\"}\n"
                   "DisableBroker = true\n[other]\nSSHDPort = 1\n"},
  };
  std::string first_log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (const auto& e : fs::directory_iterator(ConfigDir())) fs::remove(e.path());
    WriteConfig(c.file, c.text);
    auto o = Read();
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->StateDir, want_state);
    EXPECT_EQ(o->SSHDPort, 2222);
    EXPECT_EQ(o->AltNames, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(o->Labels, (std::map<std::string, std::string>{{"env", "prod"}}));
    EXPECT_TRUE(o->DisableBroker);
    EXPECT_EQ(o->BrokeredLoginGracePeriodInSeconds, 0);
    EXPECT_EQ(o->ForwardProxy, "http://bob:s3cret@proxy:3128");
    std::string line = CaptureLog(*o);
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_NE(line.find("ForwardProxy=\"http://bob:xxxxx@proxy:3128\""), std::string::npos) << line;
    EXPECT_EQ(o->String().find("s3cret"), std::string::npos);
    if (first_log.empty()) first_log = line;
    EXPECT_EQ(line, first_log);
  }
}

TEST_F(ConfigTest, FileSearchOrderAndExplicitFiles) {
  WriteConfig("kxtd.yaml", "SSHDPort: 3\n");
  WriteConfig("kxtd.json", R"({"SSHDPort": 2})");
  auto o = Read();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->SSHDPort, 2);  // json before yaml

  EXPECT_FALSE(Read(dir_ + "/missing.json"));
  std::ofstream(dir_ + "/conf.txt") << "SSHDPort = 4\n";
  auto bad = Read(dir_ + "/conf.txt");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("Unsupported Config Type"), std::string::npos);
  std::ofstream(dir_ + "/broken.toml") << "SSHDPort = = 4\n";
  EXPECT_FALSE(Read(dir_ + "/broken.toml"));
}

TEST_F(ConfigTest, EnvironmentOverridesFileAndEmptyValuesDoNot) {
  WriteConfig("kxtd.json", R"({"SSHDPort": 2, "Bastion": "file-bastion"})");
  ScopedEnv port("KXT_SSHDPORT", "0x10");
  ScopedEnv bastion("KXT_BASTION", "");
  auto o = Read();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->SSHDPort, 16);
  EXPECT_EQ(o->Bastion, "file-bastion");

  ScopedEnv bad("KXT_SSHDPORT", "twenty");
  auto v = Read();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "SSHDPort must be between 1 and 65535");
}

TEST(ConversionTest, IntegersAndBooleans) {
  struct {
    const char* in;
    bool ok;
    long long want;
  } ints[] = {{"42", true, 42}, {"0x1f", true, 31}, {"0o17", true, 15}, {"0b101", true, 5}, {"017", true, 15},
              {"22.000", true, 22}, {"22.5", false, 0}, {"-7", true, -7}, {"", false, 0}, {"9z", false, 0}};
  for (const auto& c : ints) {
    long long v = 0;
    EXPECT_EQ(ParseIntText(c.in, &v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool b = false;
    EXPECT_TRUE(ParseBoolText(t, &b) && b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(ParseBoolText(f, &b) && !b) << f;
  }
  bool b;
  EXPECT_FALSE(ParseBoolText("yes", &b));
  EXPECT_FALSE(ParseBoolText("tRUE", &b));
}

TEST_F(ConfigTest, Validation) {
  struct Case {
    const char* key;
    const char* value;
    const char* want;  // empty: valid
  } cases[] = {
      {"StateDir", "relative/state", "StateDir must be an absolute path. StateDir 'relative/state' is not."},
      {"ForwardProxy", "socks5://proxy:1080", "ForwardProxy must be an http or https URL: socks5://proxy:1080"},
      {"ForwardProxy", "HTTPS://proxy:3128", ""},
      {"ForwardProxy", "http://u:pw@proxy:3128", ""},
      {"BrokerListenPort", "70000", "BrokerListenPort must be between 1 and 65535"},
      {"BrokerAccessPort", "0", "BrokerAccessPort must be between 1 and 65535"},
      {"AuthorizedPrincipalsFile", "%h/.ssh/principals", ""},
      {"AuthorizedPrincipalsFile", "/etc/ssh/principals", "invalid AuthoriedPrincipalsFile. Must have one per user"},
      {"AuthorizedPrincipalsFile", "\"/etc/ssh/%u\"", ""},
      {"AuthorizedPrincipalsFile", "\"/etc/ssh/%u", "invalid quotes in AuthorizedPrincipalsFile"},
      {"AuthorizedPrincipalsFile", "/etc/%x", "invalid escape sequence in AuthorizedPrincipalsFile"},
      {"AuthorizedPrincipalsFile", "/etc/%", "invalid escape sequence in AuthorizedPrincipalsFile"},
      {"AuthorizedPrincipalsFile", "/etc/%%", "invalid AuthoriedPrincipalsFile. Must have one per user"},
      {"AuthorizedPrincipalsFile", "C:/ProgramData/principals", ""},
      {"AuthorizedPrincipalsFile", "a\nb", "Invalid character (newline) in AuthorizedPrincipalsFile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    WriteConfig("kxtd.json", nlohmann::json{{c.key, c.value}}.dump());
    auto o = Read();
    if (*c.want == 0) {
      EXPECT_TRUE(o) << o.error().Message();
    } else {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().Message(), c.want);
    }
  }
}

TEST_F(ConfigTest, StateDirIsCleanedBeforeJoining) {
  WriteConfig("kxtd.json", R"({"StateDir": ")" + dir_ + R"(/a/../b/./state/"})");
  auto o = Read();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->StateDir, dir_ + "/b/state");
  EXPECT_EQ(o->TokenFile, dir_ + "/b/state/device.token");
}

TEST_F(ConfigTest, RunTimeValueWinsOverEnvironmentAndFile) {
  WriteConfig("kxtd.json", R"({"LogLevel": "warn"})");
  ScopedEnv env("KXT_LOGLEVEL", "error");
  auto r = std::make_shared<Reader>();
  SetConfigDefaults(*r);
  ASSERT_TRUE(r->ReadInConfig());
  EXPECT_EQ(r->GetString("loglevel"), "error");
  r->Set("LogLevel", "debug");
  EXPECT_EQ(NewOptionsFromConfig(r).LogLevel, "debug");
}

// A file saved in a legacy code page ("café" in Windows-1252) is refused,
// naming the file and the line, in every format.
TEST_F(ConfigTest, TextNotUTF8IsRefusedWithFileAndLine) {
  struct Case {
    std::string file, text;
  } cases[] = {
      {"kxtd.yaml", "LogLevel: info\nLabels:\n  site: \"caf\xe9\"\n"},
      {"kxtd.json", "{\"LogLevel\": \"info\",\n\"Labels\": {\"site\": \"caf\xe9\"}}"},
      {"kxtd.toml", "LogLevel = \"info\"\n[Labels]\nsite = \"caf\xe9\"\n"},
      {"kxtd.properties", "LogLevel = info\n# caf\xe9\nSSHDPort = 22\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(ConfigDir());
    fs::create_directories(ConfigDir());
    WriteConfig(c.file, c.text);
    auto o = Read();
    ASSERT_FALSE(o);
    EXPECT_THAT(o.error().Message(), HasSubstr(ConfigDir() + "/" + c.file + ": line "));
    EXPECT_THAT(o.error().Message(), HasSubstr("not UTF-8"));
  }
  fs::remove_all(ConfigDir());
  fs::create_directories(ConfigDir());
  WriteConfig("kxtd.yaml", "LogLevel: info\nLabels:\n  site: \"caf\xe9\"\n");
  EXPECT_THAT(Read().error().Message(), HasSubstr("kxtd.yaml: line 3: the text is not UTF-8"));
}

// Values that reach the log by other roads than a file are logged with
// U+FFFD in place of what is not UTF-8; nothing throws.
TEST_F(ConfigTest, LogReplacesTextThatIsNotUTF8) {
  ScopedEnv env("KXT_ALTNAMES", "caf\xe9.example");
  Options o = ReadDefaults();
  ASSERT_EQ(o.AltNames, std::vector<std::string>{"caf\xe9.example"});
  EXPECT_THAT(CaptureLog(o), HasSubstr("caf\xef\xbf\xbd.example"));
}

// A key spelling a deep path ("a.a.a...") builds no deep tree of settings.
TEST_F(ConfigTest, DottedKeysBuildNoDeepSettings) {
  std::string key = "a";
  for (int i = 0; i < 100000; ++i) key += ".a";
  WriteConfig("kxtd.json", R"({")" + key + R"(": 1, "LogLevel": "warn"})");
  auto r = std::make_shared<Reader>();
  SetConfigDefaults(*r);
  ASSERT_TRUE(r->ReadInConfig());
  nlohmann::json all = r->AllSettings();
  EXPECT_EQ(all["loglevel"], "warn");
  EXPECT_THAT(WriteJSON(all), Not(HasSubstr("\"a\":")));
  EXPECT_THAT(DumpJSON(all), Not(HasSubstr("\"a\":")));
}

// Deep documents in any format are an error, never a stack overflow.
TEST(FormatsTest, DeepDocumentsAreRefused) {
  const int n = 100000;
  auto repeat = [](std::string_view s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
  };
  struct Case {
    std::string ext, text;
  } cases[] = {
      {"json", "{\"a\":" + repeat("[", n) + repeat("]", n) + "}"},
      {"toml", "a" + repeat(".a", n) + " = 1\n"},
      {"toml", "[a" + repeat(".a", n) + "]\nx = 1\n"},
      {"toml", "a = " + repeat("[", n) + repeat("]", n) + "\n"},
      {"yaml", "a: " + repeat("[", n) + repeat("]", n) + "\n"},
      {"yaml", "a:\n" + repeat("- ", n) + "x\n"},
      {"yaml", "a: " + repeat("{b: ", n) + "1" + repeat("}", n) + "\n"},
      {"hcl", "a = " + repeat("[", n) + repeat("]", n) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext + ": " + c.text.substr(0, 20));
    EXPECT_FALSE(ParseConfigText(c.ext, c.text));
  }
  // Up to the limit, every format written reads back.
  std::string deep = "{\"a\":" + repeat("{\"b\":", kMaxJSONDepth - 2) + "\"x\"" + repeat("}", kMaxJSONDepth - 1);
  auto parsed = ParseConfigText("json", deep);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  for (const char* ext : {"json", "yaml", "toml"}) {
    auto written = EncodeConfigText(ext, *parsed);
    ASSERT_TRUE(written) << ext;
    auto again = ParseConfigText(ext, *written);
    ASSERT_TRUE(again) << ext << ": " << again.error().Message();
    EXPECT_EQ(*again, *parsed) << ext;
  }
}

// Keys TOML cannot take back as written are an error when writing, not a
// file that no reader accepts.
TEST(FormatsTest, TomlRefusesKeysItCannotWrite) {
  for (const char* key : {"k4'9", "a\tb", "a\nb"}) {
    SCOPED_TRACE(key);
    nlohmann::json settings = {{"outer", {{key, "v"}}}};
    auto yaml = EncodeConfigText("yaml", settings);
    ASSERT_TRUE(yaml);
    auto back = ParseConfigText("yaml", *yaml);
    ASSERT_TRUE(back) << back.error().Message();
    auto toml = EncodeConfigText("toml", *back);
    ASSERT_FALSE(toml) << *toml;
    EXPECT_THAT(toml.error().Message(), HasSubstr("has no TOML form"));
  }
  auto fine = EncodeConfigText("toml", nlohmann::json{{"a\"b", "v"}, {"x y", "w"}});
  ASSERT_TRUE(fine);
  EXPECT_TRUE(ParseConfigText("toml", *fine));
}

// Keys of any length come back from every format written.
TEST(FormatsTest, LongKeysReadBack) {
  for (std::string key : {std::string(300, 'k'), std::string(600, '"'), std::string(1100, 'x')}) {
    SCOPED_TRACE(key.size());
    const nlohmann::json settings = {{key, {{"a", "b"}}}, {"short", "v"}};
    for (const char* ext : {"json", "yaml", "toml"}) {
      auto written = EncodeConfigText(ext, settings);
      ASSERT_TRUE(written) << ext;
      auto again = ParseConfigText(ext, *written);
      ASSERT_TRUE(again) << ext << ": " << again.error().Message();
      EXPECT_EQ(*again, settings) << ext;
    }
  }
}

TEST(FormatsTest, MalformedSmallFormatsFail) {
  EXPECT_FALSE(ParseConfigText("hcl", "a = [1, 2"));
  EXPECT_FALSE(ParseConfigText("hcl", "a = \"open"));
  EXPECT_FALSE(ParseConfigText("env", "A=\"open"));
  EXPECT_FALSE(ParseConfigText("ini", "[sec\na=1"));
  EXPECT_FALSE(ParseConfigText("json", "[1]"));
  EXPECT_FALSE(ParseConfigText("yaml", "- a\n- b\n"));
  auto hcl = ParseConfigText("hcl", "block \"x\" { k = 1 }\n/* c */ n = 1.5\n");
  ASSERT_TRUE(hcl) << hcl.error().Message();
  EXPECT_EQ((*hcl)["block"]["x"]["k"], 1);
  EXPECT_EQ((*hcl)["n"], 1.5);
}

}  // namespace
}  // namespace kx::kxtd::config
