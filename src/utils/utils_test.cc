/*
 * Tests the utils helpers, checking results against outside tools where possible: hashes against
 * openssl and shell quoting by running sh, both through RunShell. Further tests cover file reading
 * with byte-order marks, device-token checks and claims, KXT_DEBUG scopes, debug log fields,
 * random strings, and an ignored signal in a forked child. Several tests touch process-wide state,
 * namely the environment, the standard logger and temporary files named by the process id, and
 * restore or remove it before they end.
 */
#include "utils/utils.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"

namespace kx::utils {
namespace {

namespace fs = std::filesystem;

// Runs `cmd` through popen's shell and returns everything it wrote to standard output; the exit
// status is ignored. If popen fails, a marker text comes back that no expected value equals, so
// the calling test fails on its comparison.
std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The expected text is openssl's raw SHA3-512 digest in base64url: 64 bytes encode to 88
// characters ending in "==", and tr strips that padding and basenc's line break, leaving 86.
TEST(UtilsTest, HashBytesMatchesOpenSSL) {
  std::string h = HashBytes("abc");
  EXPECT_EQ(h.size(), 86u);
  std::string want =
      RunShell("printf abc | openssl dgst -sha3-512 -binary | basenc --base64url | tr -d '=\\n'");
  EXPECT_EQ(h, want);
  EXPECT_EQ(HashBytes("").size(), 86u);
  // Pieces hash as the whole.
  Sha3Hasher pieces;
  pieces.Update("a");
  pieces.Update("bc");
  EXPECT_EQ(pieces.Final(), want);
}

// The empty list joins to an empty string, while one empty argument must still become '' so that
// it survives as an argument.
TEST(UtilsTest, UnixShellJoinRoundTripsThroughSh) {
  EXPECT_EQ(UnixShellJoin({}), "");
  EXPECT_EQ(UnixShellJoin({"nc", "host.example", "22"}), "'nc' 'host.example' '22'");
  EXPECT_EQ(UnixShellJoin({""}), "''");
  std::vector<std::string> args = {"it's", "two words", "back\\slash", "\"dq\"", "", "$HOME `x` *", "tab\there"};
  // printf prints each argument NUL-terminated so blanks and empties survive.
  std::string out = RunShell("sh -c " + UnixShellJoin({"printf '%s\\0' " + UnixShellJoin(args)}));
  std::vector<std::string> got;
  // Every argument, the empty one included, is followed by a NUL, so splitting at each NUL yields
  // exactly one piece per argument.
  size_t start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') {
      got.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(got, args);
}

TEST(UtilsTest, ReadFileMessy) {
  // The process id in the name keeps concurrent test runs from sharing one file.
  fs::path p = fs::temp_directory_path() / ("messy_" + std::to_string(::getpid()));
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {std::string("\xff\xfe" "a\0b\0.\0c\0\r\0\n\0", 14), "ab.c"},
      {std::string("\xfe\xff\0a\0b\0\n", 8), "ab"},
      {std::string("\xef\xbb\xbf  tok\xff\n"), "tok\xef\xbf\xbd"},
      {std::string(" \t plain\n\n"), "plain"},
      {std::string("\xc2\xa0x\xe3\x80\x80"), "x"},  // Unicode spaces
      {std::string("\xff\xfe\x3d\xd8\x00\xde", 6), "\xf0\x9f\x98\x80"},  // surrogate pair
      {std::string(""), ""},
  };
  for (auto& c : cases) {
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file is closed before the read; each case overwrites the same file.
    std::ofstream(p, std::ios::binary) << c.bytes;
    auto r = ReadFileMessy(p.string());
    ASSERT_TRUE(r);
    // The input is printed in hex on failure because most cases are unprintable bytes; the third
    // case also shows that an invalid byte after a UTF-8 mark comes back as the replacement
    // character.
    EXPECT_EQ(*r, c.want) << HexEncode(c.bytes);
  }
  fs::remove(p);
  // Once the file is removed, the read fails rather than returning an empty string.
  EXPECT_FALSE(ReadFileMessy(p.string()));
}

// device.token goes into a header of every request: it is read only as a
// small regular file of its own and must be a well-formed bearer token.
TEST(UtilsTest, DeviceTokenIsCheckedBeforeUse) {
  fs::path dir = fs::temp_directory_path() / ("utils_token_" + std::to_string(::getpid()));
  // Clearing any leftovers from an earlier crashed run keeps create_symlink from failing on an
  // existing link.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
    return (dir / name).string();
  };
  const std::string good = "eyJhbGciOiJIUzI1NiJ9.eyJkaWQiOiJ4In0.c2ln";
  std::string other = write("other", "root:x:0:0\n");
  // The link points at an ordinary file with other content, so a reader that followed links would
  // succeed; the test expects a refusal.
  fs::create_symlink(other, dir / "link.token");
  std::string big = (dir / "big.token").string();
  {
    std::ofstream out(big, std::ios::binary);
    out << good;
    // Seeking to 100 << 20 = 104857600 and writing one byte makes a file of 104857601 bytes, which
    // is above the 1048576-byte limit in the expected message.
    out.seekp(100 << 20);
    out << "x";
  }
  struct Case {
    std::string path, want;  // want: the token, or the start of the error
  } cases[] = {
      {write("ok.token", good + "\r\n"), good},
      {write("inject.token", good + "\r\nX-Injected: yes"),
       "device token " + (dir / "inject.token").string() + ": not a bearer token: a control character at offset"},
      {write("space.token", "a b"), "device token " + (dir / "space.token").string() + ": not a bearer token: a character at offset 1"},
      {(dir / "link.token").string(), "read " + (dir / "link.token").string() + ": a symbolic link, not a state file"},
      {big, "read " + big + ": 104857601 bytes, more than the 1048576 a state file may hold"},
      {dir.string(), "read " + dir.string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = ReadDeviceToken(c.path);
    if (c.want == good) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, good);
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    // Only the start of each error is compared; the check for "X-Injected" shows that the error
    // text never echoes the token's content.
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(r.error().Message().find("X-Injected"), std::string::npos);
  }
  fs::remove_all(dir);
}

TEST(UtilsTest, DeviceTokenClaims) {
  // The payload is unpadded base64url, and the unknown field "x" must be ignored.
  std::string payload = Base64RawURLEncode(R"({"did":"kx:team:srv:abc-123","exp":1700000000,"team":"acme","x":1})");
  auto c = parseDeviceToken("h." + payload + ".sig");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ServerID, "kx:team:srv:abc-123");
  EXPECT_EQ(c->Expires, 1700000000);
  EXPECT_EQ(c->TeamName, "acme");
  EXPECT_EQ(ServerIdFromClaims(*c), "abc-123");
  EXPECT_EQ(ServerIdFromClaims({"plain", 0, ""}), "plain");
  for (std::string bad : {"a.b", "a.b.c.d"}) {
    auto r = parseDeviceToken(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unable to parse device token: JWT should have three parts");
  }
  // The 11 bytes of this JSON encode with one "=" of padding.
  EXPECT_FALSE(parseDeviceToken("h." + Base64URLEncode("{\"did\":\"x\"}") + ".s"));  // padded
  EXPECT_FALSE(parseDeviceToken("h." + Base64RawURLEncode("not json") + ".s"));

  // This is the smallest type that GetDeviceId accepts: Token() returns a Result whose value has
  // an AccessToken member.
  struct Source {
    struct Tok {
      std::string AccessToken;
    };
    std::string t;
    Result<Tok> Token() const { return Tok{t}; }
  };
  auto id = GetDeviceId(Source{"h." + payload + ".s"});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "abc-123");
}

TEST(UtilsTest, KxtDebugScopes) {
  struct Case {
    const char* env;
    std::set<std::string> on;
  } cases[] = {
      {"SSHClient,gwclient", {"sshclient", "gwclient"}},
      {"sshclient, gwclient", {"sshclient"}},
      {"ALL", {"sshclient", "gwclient", "resolver"}},
      {"1", {"sshclient", "gwclient", "resolver"}},
      {"true", {"sshclient", "gwclient", "resolver"}},
      {"", {}},
  };
  for (auto& c : cases) {
    // The variable is overwritten for each case, and each logger is built afterwards because the
    // flag is fixed when the logger is created.
    setenv("KXT_DEBUG", c.env, 1);
    for (std::string scope : {"sshclient", "gwclient", "resolver"}) {
      EXPECT_EQ(ConditionalDebugLogger(scope).enabled(), c.on.contains(scope)) << c.env << " " << scope;
    }
  }
  unsetenv("KXT_DEBUG");
  EXPECT_FALSE(hasDebug("sshclient"));
  // The scope is the directory that holds this source file.
  EXPECT_EQ(PkgConditionalDebugLogger().scope(), "utils");
}

TEST(UtilsTest, DebugfFields) {
  std::string out;
  // The shared standard logger is redirected and lowered to debug level only for this test, and
  // both settings are restored before the checks.
  log::StandardLogger().SetOutput([&](std::string_view l) { out += l; });
  log::StandardLogger().SetLevel(log::Level::kDebug);
  ScopedDebugLogger("ssh", true).Debugf("hello {}", 42);
  // A disabled logger writes nothing even though the level is debug.
  ScopedDebugLogger("ssh", false).Debugf("silent");
  log::StandardLogger().SetLevel(log::Level::kInfo);
  log::StandardLogger().SetOutput(log::StderrOutput());
  EXPECT_NE(out.find("msg=\"hello 42\" filename=utils_test.cc line="), std::string::npos) << out;
  EXPECT_NE(out.find("scope=ssh"), std::string::npos);
  EXPECT_EQ(out.find("silent"), std::string::npos);
}

TEST(UtilsTest, RandString) {
  EXPECT_EQ(RandString(0), "");
  std::string s = RandString(32);
  EXPECT_EQ(s.size(), 32u);
  for (char c : s) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c)));
  std::vector<std::thread> ts;
  std::mutex mu;
  std::set<std::string> seen;
  // Eight threads make 50 strings each, giving 400 strings of 36 letters that must all differ;
  // with 52^36 possible strings a chance collision is negligible, and the threads also exercise
  // concurrent calls.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        std::string r = RandString(36);
        std::lock_guard l(mu);
        seen.insert(r);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(seen.size(), 400u);
  // The pick always returns 1, so each of the 3 characters is alphabet[1], giving "bbb".
  EXPECT_EQ(randString("ab", 3, [](uint64_t) { return 1; }), "bbb");
  for (int i = 0; i < 100; ++i) {
    int64_t v = crandInt64n(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
  }
}

TEST(UtilsTest, IgnoredSignalDoesNotKill) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child ignores SIGINT, sends one to itself, sleeps 10 ms so that it can arrive, then exits
  // with 7 through _exit, which skips the test framework's teardown.
  if (pid == 0) {
    IgnoreOSSignals({SIGINT});
    ::kill(::getpid(), SIGINT);
    ::usleep(10000);
    ::_exit(7);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Had the signal killed the child, WIFEXITED would be false; a normal exit with 7 shows that it
  // was ignored.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace kx::utils
