// OpenSSH's ssh, scp and sftp through the proxy-command bridge (served by the
// test harness on standard input and output) to Debian's sshd on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/cleanup.h"
#include "base/instrumented.h"
#include "e2e_env.h"

namespace kx::ssh::testing {
namespace {

class BridgeE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!Env::Get().sshd.ready()) GTEST_SKIP() << "sshd did not start";
  }
  Env& env() { return Env::Get(); }
  std::string Cfg(const std::string& extra = "") {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return env().Config(name + "_" + std::to_string(++cfgs_), GetParam() + " " + extra);
  }
  int cfgs_ = 0;
};

std::string Name(const ::testing::TestParamInfo<std::string>& p) { return p.param.empty() ? "V2" : "V3"; }

TEST_P(BridgeE2E, ExecPassesOutputStderrAndExitStatus) {
  std::string cfg = Cfg();
  RunResult r = env().Shell("ssh -F " + cfg + " target \"echo ok; echo err >&2; exit 3\"");
  EXPECT_EQ(r.rc, 3) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "err\n");
  // Input reaches the command and its end-of-file ends it.
  r = env().Shell("ssh -F " + cfg + " target \"wc -c\"", std::string(100000, 'x'));
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "100000\n");
  // The proxy host key was recorded for the target name only.
  EXPECT_NE(ReadFile(env().dir / "data/proxycommand_known_hosts").find("target ssh-rsa "), std::string::npos);
}

TEST_P(BridgeE2E, LocalAndRemoteForwardsCarryBytesBothWays) {
  EchoServer echo;
  std::string cfg = Cfg();
  uint16_t lport = FreePort(), rport = FreePort();
  std::string fwd = "-o ExitOnForwardFailure=yes -L " + std::to_string(lport) + ":127.0.0.1:" +
                    std::to_string(echo.port()) + " -R " + std::to_string(rport) + ":127.0.0.1:" +
                    std::to_string(echo.port());
  // The remote command talks through the remote forward once it is up; the test
  // through the local one. The session lasts until the test's side is done.
  std::string base = env().dir.path().string() + "/forwards-" + std::to_string(lport);
  std::string done = base + ".done";
  WriteFile(base + ".sh", "for i in $(seq 150); do printf via-remote | nc -N 127.0.0.1 " + std::to_string(rport) +
                              " && break; sleep 0.2; done\n"
                              "for i in $(seq 600); do [ -e " + done + " ] && break; sleep 0.1; done\n");
  std::string remote = "sh " + base + ".sh";
  std::atomic<bool> ok{false};
  std::jthread client([&] {
    Cleanup finished([&] { WriteFile(done, ""); });
    for (int i = 0; i < 300 && !ok; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
      auto s = DialTCP(ctx, "127.0.0.1", lport);
      if (!s) continue;
      if (!(*s)->Write(std::string_view("via-local"))) continue;
      (void)(*s)->CloseWrite();
      auto back = ReadAll(**s);
      if (back && *back == "via-local") ok = true;
    }
  });
  RunResult r = env().Shell("ssh -F " + cfg + " " + fwd + " target \"" + remote + "\"");
  client.join();
  EXPECT_TRUE(ok) << r.err;
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "via-remote");
}

TEST_P(BridgeE2E, StdioForwardAndTheTargetsRefusal) {
  EchoServer echo;
  std::string cfg = Cfg();
  RunResult r = env().Shell("ssh -F " + cfg + " -W 127.0.0.1:" + std::to_string(echo.port()) + " target", "stdio bytes");
  EXPECT_EQ(r.out, "stdio bytes") << r.err;
  EXPECT_GT(r.secs, 0.5);  // no session: the queue window passed first
  r = env().Shell("ssh -F " + cfg + " -o LogLevel=INFO -W 127.0.0.1:" + std::to_string(FreePort()) + " target");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.err.find("open failed: connect failed: Connection refused"), std::string::npos) << r.err;
}

TEST_P(BridgeE2E, ScpAndSftp) {
  std::string cfg = Cfg();
  std::string d = env().dir.path().string();
  Sh("head -c 3000000 /dev/urandom > " + d + "/blob");
  RunResult r = env().Shell("scp -q -F " + cfg + " blob target:" + d + "/blob.up && scp -q -F " + cfg + " target:" + d +
                      "/blob.up blob.down && cmp blob blob.down && cmp blob blob.up");
  EXPECT_EQ(r.rc, 0) << r.err;
  r = env().Shell("sftp -q -F " + cfg + " -b - target", "put blob " + d + "/blob.sftp\nget " + d +
                                                          "/blob.sftp blob.sftp.down\n");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(Sh("cmp " + d + "/blob " + d + "/blob.sftp.down"), 0);
}

TEST_P(BridgeE2E, TerminalInTmux) {
  std::string cfg = Cfg();
  std::string d = env().dir.path().string();
  std::string sock = d + "/tmux-" + (GetParam().empty() ? "v2" : "v3");
  Sh("tmux -S " + sock + " new-session -d -x 100 -y 20 \"ssh -t -F " + cfg +
     " target 'tty; stty size; echo tty-done'; echo exit=\\$? > " + sock + ".rc; sleep 30\"");
  std::string rc;
  for (int i = 0; i < 1200 && rc.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rc = ReadFile(sock + ".rc");
  }
  std::string pane;
  Sh("tmux -S " + sock + " capture-pane -p", &pane);
  Sh("tmux -S " + sock + " kill-server");
  EXPECT_EQ(rc, "exit=0\n") << pane;
  EXPECT_NE(pane.find("/dev/pts/"), std::string::npos) << pane;
  EXPECT_NE(pane.find("20 100"), std::string::npos) << pane;
  EXPECT_NE(pane.find("tty-done"), std::string::npos) << pane;
}

TEST_P(BridgeE2E, AgentForwarding) {
  std::string d = env().dir.path().string();
  std::string sock = d + "/agent-" + (GetParam().empty() ? "v2" : "v3");
  std::string pid;
  Sh("ssh-agent -a " + sock + " -s | sed -n 's/^SSH_AGENT_PID=\\([0-9]*\\);.*/\\1/p'", &pid);
  ASSERT_FALSE(pid.empty());
  Sh("SSH_AUTH_SOCK=" + sock + " ssh-add -q " + d + "/local");
  // Gateway mode: the local client's agent request and agent channels pass raw.
  RunResult r = env().Shell("SSH_AUTH_SOCK=" + sock + " ssh -A -F " + Cfg("--gateway-mode") + " target \"ssh-add -l\"");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("local-key"), std::string::npos) << r.out;
  // Otherwise the bridge's own agent answers and the local agent is never asked.
  r = env().Shell("SSH_AUTH_SOCK=" + sock + " ssh -A -F " + Cfg("--agent-key " + d + "/bridge_agent") +
                  " target \"ssh-add -l\"");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("bridge agent key"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("local-key"), std::string::npos) << r.out;
  // Without -A and without the target's setting there is no agent at all.
  r = env().Shell("ssh -F " + Cfg("--agent-key " + d + "/bridge_agent") + " target \"ssh-add -l\"");
  EXPECT_EQ(r.rc, 2) << r.out << r.err;
  Sh("kill " + pid);
}

INSTANTIATE_TEST_SUITE_P(Variants, BridgeE2E, ::testing::Values(std::string(""), std::string("--v3")), Name);

class BridgeE2EOnce : public BridgeE2E {};

// Decodes the traffic log with a module protoc generates for python3.
const char* kDecoder = R"PY(
import sys
sys.path.insert(0, sys.argv[1])
import connection_log_pb2 as pb
data = open(sys.argv[2], 'rb').read()
assert data[:11] == b'GatewayLog\x02', data[:11]
pos, recs = 11, []
while pos < len(data):
    n, shift = 0, 0
    while True:
        b = data[pos]; pos += 1
        n |= (b & 0x7f) << shift; shift += 7
        if not b & 0x80: break
    r = pb.LogRequest(); r.ParseFromString(data[pos:pos + n]); pos += n
    recs.append(r)
ids, seen, errs = [], set(), []
io = {0: b'', 1: b''}
first_accept = None
session_reqs = []
for r in recs:
    k = r.WhichOneof('resp')
    if k == 'request':
        ids.append(r.request.id); seen.add(r.request.id)
        if r.request.channelId == 0 and not r.request.isGlobal: session_reqs.append(r.request.request.type)
    elif k == 'newChannel':
        ids.append(r.newChannel.id); seen.add(r.newChannel.id)
    elif k == 'reply':
        if r.reply.id not in seen: errs.append('reply before request %d' % r.reply.id)
    elif k == 'newChannelReplyAccept':
        if r.newChannelReplyAccept.id not in seen: errs.append('accept before open')
        if first_accept is None: first_accept = r.newChannelReplyAccept.chanId
    elif k == 'io':
        if r.io.channelId == 1: io[r.io.direction] += r.io.data
if sorted(ids) != list(range(1, len(ids) + 1)): errs.append('ids %r' % sorted(ids))
if first_accept != 1: errs.append('first channel %r' % first_accept)
if 'env' not in session_reqs or session_reqs[-1] != 'exec': errs.append('set-up requests %r' % session_reqs)
print('records=%d' % len(recs))
print('in=%r' % io[0])
print('out=%r' % io[1])
print('errors=%r' % errs)
)PY";

TEST_P(BridgeE2EOnce, TrafficLogDecodesAndReassembles) {
  std::string d = env().dir.path().string();
  std::string log = d + "/traffic.log";
  std::string cfg = Cfg("--log-traffic " + log + " --pid-file " + d + "/traffic.pid");
  RunResult r = env().Shell("ssh -F " + cfg + " -o SetEnv=KX_PROBE=1 target \"cat; printf done\"", "typed-input\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "typed-input\ndone");
  // ssh hangs up the bridge as it exits; the log is whole once the bridge has ended.
  ASSERT_TRUE(WaitForHarnessEnd(d + "/traffic.pid"));
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  WriteFile(d + "/decode.py", kDecoder);
  ASSERT_EQ(Sh("mkdir -p " + d + "/py && protoc -I" + std::filesystem::path(KX_CONNECTION_LOG_PROTO).parent_path().string() +
               " --python_out=" + d + "/py " KX_CONNECTION_LOG_PROTO), 0);
  std::string summary;
  ASSERT_EQ(Sh("/usr/bin/python3 " + d + "/decode.py " + d + "/py " + log + " 2>&1", &summary), 0) << summary;
  EXPECT_NE(summary.find("errors=[]"), std::string::npos) << summary;
  EXPECT_NE(summary.find("in=b'typed-input\\n'"), std::string::npos) << summary;
  EXPECT_NE(summary.find("out=b'typed-input\\ndone'"), std::string::npos) << summary;

  // The text form and the printed form.
  std::string text = d + "/traffic.txt";
  r = env().Shell("ssh -F " + Cfg("--log-traffic " + text + " --log-text --pid-file " + d + "/traffic-text.pid") +
                  " target true");
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_TRUE(WaitForHarnessEnd(d + "/traffic-text.pid"));
  std::string t = ReadFile(text);
  EXPECT_EQ(t.rfind("**Starting observer\n**NewChannel**id:1*type:session*data:\n**NewChannelAccept**id:1*channelId:1\n", 0),
            0u) << t;
  EXPECT_TRUE(t.ends_with("**Observer closed\n")) << t;
  EXPECT_NE(t.find("* type exec, want_reply: true \n"), std::string::npos) << t;
  EXPECT_NE(t.find("**Request**channel:global**id:"), std::string::npos) << t;
  // ssh does not wait for its proxy command: standard error may be read before the closing line is written.
  r = env().Shell("ssh -F " + Cfg("--print-traffic") + " target true");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("**NewChannel**id:1*type:session"), std::string::npos) << r.err;
}

// A hangup (as ssh sends) or a termination while the session runs ends the
// bridge in order: the log holds the output passed so far and its closing line.
TEST_P(BridgeE2EOnce, SignalledBridgeEndsWithTheLogWhole) {
  std::string d = env().dir.path().string();
  for (std::string sig : {"HUP", "TERM"}) {
    SCOPED_TRACE(sig);
    std::string log = d + "/signalled-" + sig + ".txt", pid = d + "/signalled-" + sig + ".pid";
    // Signalled once the command's first output arrived; the command would run on for a minute.
    RunResult r = env().Shell("ssh -F " + Cfg("--log-traffic " + log + " --log-text --pid-file " + pid) +
                              " target \"printf ready; exec sleep 60\" | { head -c 5; kill -" + sig + " $(cat " + pid +
                              "); cat; }");
    EXPECT_EQ(r.out, "ready") << r.err;
    ASSERT_TRUE(WaitForHarnessEnd(pid));
    EXPECT_LT(r.secs, 30);
    std::string t = ReadFile(log);
    EXPECT_NE(t.find("**Io**channel:1*direction:1:data:ready\n"), std::string::npos) << t;
    EXPECT_TRUE(t.ends_with("**Observer closed\n")) << t;
  }
}

TEST_P(BridgeE2EOnce, ClientTrustSocketIsSetAndAnswersInTheSession) {
  std::string d = env().dir.path().string();
  std::filesystem::create_directories(d + "/ctf");
  std::string sock = d + "/ctf/trust.sock";
  // The session's program asks the service; sshd passes none of this
  // process's environment on, so a sanitizer's options travel in the script.
  std::string ask = d + "/ask-client-trust.sh";
  const char* tsan = std::getenv("TSAN_OPTIONS");
  WriteFile(ask, std::string(tsan ? "export TSAN_OPTIONS='" + std::string(tsan) + "'\n" : "") +
                     "exec " KX_PROXYCOMMAND_HARNESS " --ask-client-trust\n");
  RunResult r = env().Shell("ssh -F " + Cfg("--client-trust " + sock) +
                            " target \"echo sock=\\$KXT_AUTH_SOCK; sh " + ask + "\"");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "sock=" + sock + "\nteam=harness-team user=someone@example.com token=harness-token-for-target\n")
      << r.err;
}

TEST_P(BridgeE2EOnce, FullTrafficLogRejectsChannelsAndEnds) {
  RunResult r = env().Shell("ssh -F " + Cfg("--log-traffic /dev/full") + " -o LogLevel=INFO target true");
  EXPECT_NE(r.rc, 0);
  EXPECT_LT(r.secs, 10);
  EXPECT_NE(r.err.find("traffic log failed"), std::string::npos) << r.err;
}

TEST_P(BridgeE2EOnce, BadClientsEndWithAnError) {
  std::string base = std::string(KX_PROXYCOMMAND_HARNESS) + " --target target --port " +
                     std::to_string(env().sshd.port()) + " --user " + env().user + " --key " + (env().dir / "bridge") +
                     " --host-key " + (env().dir / "sshd_host_keys") + " --data-dir " + (env().dir / "data");
  for (std::string input : {std::string("garbage\r\nmore garbage\r\n"), std::string("SSH-2.0-OpenSSH_9.2\r\n"),
                            std::string(100000, '\0'), std::string()}) {
    RunResult r = env().Shell(base, input);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_LT(r.secs, 10);
    EXPECT_TRUE(r.out.empty() || r.out.starts_with("SSH-2.0-KXT-PROXY2\r\n")) << r.out;
  }
  // ssh killed during the handshake.
  RunResult r = env().Shell("ssh -F " + env().Config("killed", "") + " target true & p=$!; sleep 0.3; kill -9 $p; wait");
  EXPECT_LT(r.secs, 10);
}

// The bound on how quickly a refused session ends: well under the background
// cleanup's least delay (10 s), with room for a slow, loaded machine;
// instrumented builds start each process several times slower.
constexpr double kPromptSecs = kInstrumentedBuild ? 20 : 8;

TEST_P(BridgeE2EOnce, TerminatorMode) {
  RunResult r = env().Shell("ssh -F " + Cfg("--fail pending") + " target \"echo never\"");
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_LT(r.secs, kPromptSecs) << r.err;
  r = env().Shell("ssh -F " + Cfg("--fail invalid:9") + " target \"echo never\"");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("invalid access method choice: \"9\"\n", 0), 0u) << r.err;
  EXPECT_LT(r.secs, kPromptSecs) << r.err;
}

INSTANTIATE_TEST_SUITE_P(V3, BridgeE2EOnce, ::testing::Values(std::string("--v3")), Name);

}  // namespace
}  // namespace kx::ssh::testing
