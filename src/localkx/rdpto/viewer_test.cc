/*
 * Tests the Windows RDP viewer on a simulated host. Setup checks the given settings. WriteConfig
 * turns them into an .rdp file, a saved credential and a trusted certificate fingerprint in the
 * simulated registry. Run starts the client found by LocateClient and the credential is gone once
 * the client ends. ViewerTest gives each test an empty launch folder and a config with a 1024x768
 * screen size, and Broker() builds a fingerprint-based setup with a domain that tests then edit.
 * RunTest puts a shell script named mstsc.exe first on PATH, so Run can be watched without a real
 * client.
 */
#include "localkx/rdpto/viewer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "appdir/appdir.h"
#include "certcodec/certcodec.h"
#include "lib/winsim/credentials.h"
#include "lib/winsim/testing.h"
#include "xsys/xwin/registry.h"

namespace kx::localkx::rdpto {
namespace {

namespace fs = std::filesystem;

// The target the tests read back; the saved password sits under the loopback address that the
// file's full address points at.
constexpr const char* kCredTarget = "LegacyGeneric:target=TERMSRV/127.0.0.1";

// A throw-away certificate made by the openssl program.
std::string TestCertPem(const fs::path& dir) {
  // Writes the key and certificate into `dir`; if the command fails the result is an empty string,
  // which callers assert against.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "k.pem").string() + " -out " +
                    (dir / "c.pem").string() + " -subj /CN=rdp-host -days 2 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream f(dir / "c.pem");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test writes into this folder, and BadSettingsWriteNothing needs it to stay empty after
    // each failing case.
    dir_ = sim_.root() / "launch";
    fs::create_directories(dir_);
    conf_ = kxt::config::NewDefaultConfig();
    conf_.RDP.Screensize.SetValue("1024x768");
  }
  ViewerSetup Broker() {
    ViewerSetup s;
    s.dest = "web";
    s.conf = conf_;
    // Twenty bytes, the length Setup accepts; a 19-byte value is refused in
    // SetupNeedsTwentyByteFingerprintOrCertificate.
    s.serverFingerprint = clientproxy::RemoteServerCertFingerprint{std::string(20, '\x11')};
    s.username = "user1";
    s.session = {.SessionId = "sid", .Password = "Pw-1234", .Domain = "CORP", .Hostname = "CORP"};
    s.proxyPort = 40000;
    // promptUser is written to the file as authentication level 2.
    s.authenticationLevel = mstscAuthenticationLevel::promptUser;
    return s;
  }
  std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::optional<winsim::Credential> Cred() {
    auto c = winsim::Credentials().Read(kCredTarget);
    if (!c) return std::nullopt;
    return *c;
  }

  winsim::ScopedHost sim_;
  fs::path dir_;
  kxt::config::Config conf_;
  // Declared after sim_, so it is built after the simulated host and destroyed before it.
  windowsRDPViewer v_{typed::Logger()};
};

TEST_F(ViewerTest, BrokerModeFileAndCredential) {
  ASSERT_TRUE(v_.Setup(Broker()));
  auto path = v_.WriteConfig(Context::Background(), dir_);
  ASSERT_TRUE(path) << path.error().Message();
  // The file goes into the given folder and is named after the session's Hostname.
  EXPECT_EQ(*path, (dir_ / "CORP.rdp").string());
  // Lines end in CRLF, the user name joins Domain and user with a backslash, and the window
  // position is the desktop size plus 120 on each axis (1024+120=1144, 768+120=888).
  EXPECT_EQ(Read(*path),
            "disable ctrl+alt+del:i:1\r\n"
            "authentication level:i:2\r\n"
            "full address:s:127.0.0.1:40000\r\n"
            "username:s:CORP\\user1\r\n"
            "screen mode id:i:1\r\n"
            "desktopwidth:i:1024\r\n"
            "desktopheight:i:768\r\n"
            "winposstr:s:0,1,30,30,1144,888\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The permission bits must be exactly 0600, so only the owner can read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cred = Cred();
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->user, "CORP\\user1");
  // The password as the credential store keeps it: UTF-16LE with its end mark.
  EXPECT_EQ(cred->blob, std::string("P\0w\0-\0001\0002\0003\0004\0\0\0", 16));
  // The fingerprint given to Setup is stored unchanged as the trusted certificate.
  auto trusted = xsys::xwin::ReadBinaryValue(xsys::xwin::TrustedRDPCertFingerprintLocation);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(*trusted, std::string(20, '\x11'));

  // An existing file is never overwritten.
  auto again = v_.WriteConfig(Context::Background(), dir_);
  ASSERT_FALSE(again);
}

TEST_F(ViewerTest, GatewayModeFullscreenWithoutScreensize) {
  ViewerSetup s = Broker();
  // Without a fingerprint, Setup must take the certificate instead.
  s.serverFingerprint.reset();
  std::string pem = TestCertPem(sim_.root());
  ASSERT_FALSE(pem.empty());
  auto cert = certcodec::UnmarshalX509Certificate(pem);
  ASSERT_TRUE(cert);
  s.serverPublicCert = *cert;
  s.username = "Ignored";
  // With no Domain, the user name is written as given, with no prefix.
  s.session = {.Password = "abc1234", .Hostname = "web-01 (test)"};
  s.proxyPort = 50123;
  s.authenticationLevel = mstscAuthenticationLevel::connectWithoutWarning;
  s.conf.RDP.Screensize.SetValue("");
  s.conf.RDP.Fullscreen.SetValue(true);
  ASSERT_TRUE(v_.Setup(s));
  auto path = v_.WriteConfig(Context::Background(), dir_);
  ASSERT_TRUE(path) << path.error().Message();
  // Each run of characters outside letters and digits becomes one underscore: "web-01 (test)"
  // gives web_01_test_.
  EXPECT_EQ(fs::path(*path).filename(), "web_01_test_.rdp");
  // Fullscreen writes screen mode id 2, and an empty screen size writes no desktop size or window
  // position lines; connectWithoutWarning is level 0.
  EXPECT_EQ(Read(*path),
            "disable ctrl+alt+del:i:1\r\n"
            "authentication level:i:0\r\n"
            "full address:s:127.0.0.1:50123\r\n"
            "username:s:Ignored\r\n"
            "screen mode id:i:2\r\n");
  // The trust is the SHA-1 of the certificate's DER.
  unsigned char md[20];
  std::string der = cert->Der();
  // Computed here with OpenSSL, to compare with what the viewer stored from the certificate.
  EVP_Digest(der.data(), der.size(), md, nullptr, EVP_sha1(), nullptr);
  auto trusted = xsys::xwin::ReadBinaryValue(xsys::xwin::TrustedRDPCertFingerprintLocation);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(*trusted, std::string(reinterpret_cast<char*>(md), 20));
}

TEST_F(ViewerTest, SetupNeedsTwentyByteFingerprintOrCertificate) {
  ViewerSetup s = Broker();
  // Setup itself rejects a wrong length, before anything is written.
  s.serverFingerprint->Fingerprint = std::string(19, 'x');
  auto r = v_.Setup(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Invalid fingerprint, should be 20 bytes");
  s.serverFingerprint.reset();
  r = v_.Setup(s);
  ASSERT_FALSE(r);
  // With neither a fingerprint nor a certificate, Setup has nothing to trust and fails with this
  // error.
  EXPECT_TRUE(r.error().Is(ErrNoAuthenticationDetailsProvided));
}

TEST_F(ViewerTest, BadSettingsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(ViewerSetup&)> edit;
    std::string error;
  } cases[] = {
      {"line break in the domain", [](ViewerSetup& s) { s.session.Domain = "CORP\r\nalternate shell:s:x"; },
       "invalid character in RDP setting username"},
      {"line feed in the user", [](ViewerSetup& s) { s.username = "u\nx"; }, "invalid character in RDP setting username"},
      {"NUL in the user", [](ViewerSetup& s) { s.username = std::string("u\0x", 3); },
       "invalid character in RDP setting username"},
      {"line break in the address", [](ViewerSetup& s) { s.proxyAddress = "127.0.0.1\r"; },
       "invalid character in RDP setting full address"},
      {"width", [](ViewerSetup& s) { s.conf.RDP.Screensize.SetValue("axb"); },
       "rdp.screensize: failed to parse width axb: strconv.ParseUint: parsing \"a\": invalid syntax"},
      {"height", [](ViewerSetup& s) { s.conf.RDP.Screensize.SetValue("1024x-5"); },
       "rdp.screensize: failed to parse height 1024x-5: strconv.ParseUint: parsing \"-5\": invalid syntax"},
      {"no x", [](ViewerSetup& s) { s.conf.RDP.Screensize.SetValue("1024"); },
       "rdp.screensize: failed to parse height 1024: missing \"x\" between width and height"},
      {"too wide", [](ViewerSetup& s) { s.conf.RDP.Screensize.SetValue("4294967296x1"); },
       "rdp.screensize: failed to parse width 4294967296x1: strconv.ParseUint: parsing \"4294967296\": value out of "
       "range"},
  };
  // Each case passes Setup and fails in WriteConfig, leaving no file and no credential behind. A
  // CR, LF or NUL could end its setting's line and start another, as the domain case shows, and
  // 4294967296 is one more than the largest 32-bit value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerSetup s = Broker();
    c.edit(s);
    ASSERT_TRUE(v_.Setup(s));
    auto path = v_.WriteConfig(Context::Background(), dir_);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(), c.error);
    // The folder is shared by all cases and starts empty, so a file left by any case shows up
    // here.
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_FALSE(Cred());
  }
}

TEST_F(ViewerTest, WindowPositionWrapsLikeUnsigned32Bit) {
  rdpconf c;
  c.AddWindowPosition(4294967295u, 10);
  // The position adds 120 modulo 2^32: 4294967295+120 wraps to 119, and 10+120 gives 130.
  EXPECT_EQ(c.Bytes(), "winposstr:s:0,1,30,30,119,130\r\n");
  rdpconf levels;
  for (int l : {0, 1, 2, 3, 4, 5}) levels.AddAuthenticationLevel(static_cast<mstscAuthenticationLevel>(l));
  // Only levels 0 to 3 produce a line; levels 4 and 5 are dropped.
  EXPECT_EQ(levels.Bytes(),
            "authentication level:i:0\r\nauthentication level:i:1\r\nauthentication level:i:2\r\n"
            "authentication level:i:3\r\n");
}

// A client program written as a shell script: it records its arguments and
// the credential the launch saved, then exits with the status in $RC.
class RunTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    bin_ = sim_.root() / "bin";
    fs::create_directories(bin_);
    old_path_ = std::getenv("PATH");
    // bin_ goes in front, so the script shadows any other mstsc.exe; TearDown puts the old PATH
    // back.
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    data_ = sim_.root() / "data";
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  void Program(const std::string& body) {
    std::ofstream f(bin_ / "mstsc.exe");
    f << "#!/bin/sh\n" << body;
    f.close();
    // owner_all makes the script executable, which LocateClient needs in order to find it.
    fs::permissions(bin_ / "mstsc.exe", fs::perms::owner_all);
  }
  Context Ctx(const Context& parent = Context::Background()) {
    // Gives Run a data folder under the simulated root, where it keeps its .rdp files.
    return appdir::WithContext(parent, {.App = "kxt", .Data = data_.string()});
  }
  fs::path bin_, data_;
  std::string old_path_;
};

TEST_F(RunTest, ProgramGetsTheFileAndTheCredentialGoesWhenItEnds) {
  fs::path seen = sim_.root() / "seen";
  // The script records its argument count and first argument, sends its output to stderr and exits
  // with status 3.
  Program("echo \"$#:$1\" >" + seen.string() + "\nexec >&2; echo client output\nexit 3\n");
  ASSERT_TRUE(v_.LocateClient(conf_));
  EXPECT_EQ(v_.execBin(), (bin_ / "mstsc.exe").string());
  ASSERT_TRUE(v_.Setup(Broker()));
  auto r = v_.Run(Ctx());
  ASSERT_FALSE(r);
  // A non-zero exit comes back as an error carrying a ProgramExit with the status.
  const ProgramExit* exit = r.error().As<ProgramExit>();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status.code, 3);
  EXPECT_EQ(r.error().Message(), "exit status 3");

  std::string line = Read(seen);
  ASSERT_TRUE(line.starts_with("1:")) << line;
  // Strips the leading "1:" and the trailing newline from the recorded line.
  fs::path file = line.substr(2, line.size() - 3);
  EXPECT_EQ(file.filename(), "CORP.rdp");
  // Run writes into a fresh kxt-rdp folder under rdp_config_cache in the data folder.
  EXPECT_EQ(file.parent_path().parent_path(), data_ / "rdp_config_cache");
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("kxt-rdp"));
  // The credential is removed even though the client exited with a failure status.
  EXPECT_FALSE(Cred()) << "the saved password outlived the launch";
}

TEST_F(RunTest, CancellationKillsTheProgramAndForgetsTheCredential) {
  fs::path started = sim_.root() / "started";
  // The script marks that it started, then becomes a long sleep that only a kill ends early.
  Program("touch " + started.string() + "\nexec sleep 60\n");
  ASSERT_TRUE(v_.LocateClient(conf_));
  ASSERT_TRUE(v_.Setup(Broker()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    // Waits up to 2000 × 10 ms = 20 s for the script to start, then checks the credential and
    // cancels.
    for (int i = 0; i < 2000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Cred()) << "no credential while the program runs";
    cancel();
  });
  auto r = v_.Run(Ctx(ctx));
  stopper.join();
  ASSERT_FALSE(r);
  // Cancelling the context kills the client, and the credential is still removed afterwards.
  EXPECT_EQ(r.error().Message(), "signal: killed");
  EXPECT_FALSE(Cred());
}

TEST_F(RunTest, MissingProgramIsFoundOutFirst) {
  // bin_ holds no script yet, so no mstsc.exe can be found on PATH.
  setenv("PATH", bin_.c_str(), 1);
  auto r = v_.LocateClient(conf_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unable to locate mstsc.exe client on $PATH: exec: \"mstsc.exe\": executable file not found in $PATH");
}

}  // namespace
}  // namespace kx::localkx::rdpto
