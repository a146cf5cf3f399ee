// Serves the proxy-command bridge on standard input and output, reaching the
// target straight over TCP with a key of its own, for OpenSSH's ProxyCommand:
//   kx_proxycommand_harness --target NAME --port P --user U --key FILE --host-key FILE --data-dir DIR
//     [--v3] [--gateway-mode] [--agent-key FILE] [--forward-agent] [--server-alive SECS]
//     [--fail pending|invalid:CHOICE] [--print-traffic] [--log-traffic FILE] [--log-text] [--debug]
//     [--client-trust SOCKET] [--pid-file FILE]
// and, run inside a target session, asks the client-trust service behind
// KXT_AUTH_SOCK for the team and a token:
//   kx_proxycommand_harness --ask-client-trust
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "appdir/appdir.h"
#include "base/signals.h"
#include "client_trust_forwarding/client/client.h"
#include "base/oserror.h"
#include "client/sdk/user_types.h"
#include "kxt/interaction/interaction.h"
#include "lib/log/logger.h"
#include "lib/ssh/agent.h"
#include "lib/ssh/auth.h"
#include "lib/ssh/keys.h"
#include "lib/ssh/session.h"
#include "localkx/proxycommand/bridge.h"
#include "localkx/proxycommand/dialer.h"
#include "loghooks/bridge.h"
#include "utils/utils.h"

namespace {

using namespace kx;
using namespace kx::localkx::proxycommand;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct HarnessOptions {
  std::string target, user, key, host_key, data_dir, agent_key, fail, log_traffic, client_trust, pid_file;
  uint16_t port = 0;
  bool v3 = false, gateway_mode = false, forward_agent = false, print_traffic = false, log_text = false,
       debug = false;
  int server_alive = 0;
};

// The platform's side of client trust: one token per target.
class TrustPlatform final : public client::sdk::ForwardTrustClient {
 public:
  Result<client::sdk::ForwardTrustToken> ForwardTrustToken(const Context&,
                                                           const client::sdk::ForwardTrustTokenBody& b) override {
    return client::sdk::ForwardTrustToken{"harness-token-for-" + b.target,
                                          std::chrono::system_clock::now() + std::chrono::minutes(5)};
  }
};

// A dialer straight to sshd; it can also fail as a pending access request or
// an invalid access-method choice.
class TestDialer final : public FakeClientDialer {
 public:
  TestDialer(HarnessOptions o, RequestObserverPtr observer) : o_(std::move(o)), observer_(std::move(observer)) {
    done_ = Signal::Make();
  }
  ~TestDialer() override {
    if (closer_.joinable()) closer_.join();
    trust_.reset();  // its server ends with the bridge's context
  }

  Result<PeerConn> Dial(const Context& ctx) override {
    if (o_.fail == "pending") {
      return client::sdk::MakeConditionalError({"access request sent", {}});
    }
    if (o_.fail.starts_with("invalid:")) return kxt::interaction::ErrInvalidUserAccessMethodChoice(o_.fail.substr(8));
    KX_ASSIGN_OR_RETURN(auto key, ssh::ParsePrivateKey(Slurp(o_.key)));
    // The target's host keys, one authorized-key line each.
    std::vector<std::string> want;
    std::istringstream lines(Slurp(o_.host_key));
    for (std::string line; std::getline(lines, line);) {
      if (auto k = ssh::ParseAuthorizedKey(line)) want.push_back(k->key.Blob());
    }
    KX_ASSIGN_OR_RETURN(auto stream, DialTCP(ctx, "127.0.0.1", o_.port));
    ssh::ClientConfig c;
    c.user = o_.user;
    c.auth = {ssh::PublicKeysAuth({std::make_shared<ssh::PrivateKey>(key.key)})};
    c.host_key_callback = [want](const ssh::PublicKey& k) -> Result<void> {
      if (std::find(want.begin(), want.end(), k.Plain().Blob()) == want.end()) {
        return Error("target host key does not match");
      }
      return Ok();
    };
    KX_ASSIGN_OR_RETURN(auto conn, ssh::ClientHandshake(ctx, std::move(stream), c));
    closer_ = std::thread([ctx, conn, fire = done_.fire] {
      ctx.Wait();
      conn->Close();
      fire();
    });
    return conn;
  }
  Context Done() override { return done_.ctx; }
  std::optional<Error> Err() override { return std::nullopt; }

  Result<std::shared_ptr<ssh::Agent>> ForwardAgent(const Context&, const ssh::ChannelPtr& channel,
                                                   bool clientWants) override {
    if (!o_.forward_agent && !clientWants) return std::shared_ptr<ssh::Agent>();
    auto agent = std::make_shared<ssh::Keyring>();
    if (!o_.agent_key.empty()) {
      KX_ASSIGN_OR_RETURN(auto k, ssh::ParsePrivateKey(Slurp(o_.agent_key)));
      KX_TRY(agent->Add({k.key, "bridge agent key"}));
    }
    KX_ASSIGN_OR_RETURN(bool ok, channel->SendRequest(ssh::kAuthAgentReq, true));
    if (!ok) log::Warn("SSH Agent: forwarding request denied");
    return std::shared_ptr<ssh::Agent>(agent);
  }
  Result<ClientTrust> ForwardClientTrust(const Context& ctx) override {
    if (o_.client_trust.empty()) return ClientTrust{};
    auto team = std::make_shared<localkx::state::TeamState>();
    team->ID = "team-id";
    team->Name = "harness-team";
    team->User = "someone@example.com";
    KX_ASSIGN_OR_RETURN(auto made, newClientTrustForwarding(ctx, {log::typed::L(), o_.client_trust, o_.target,
                                                                  observer_, std::make_shared<TrustPlatform>(), team}));
    std::lock_guard l(mu_);
    trust_ = made.first;
    return ClientTrust{o_.client_trust, std::move(made.second)};
  }
  Result<bool> HandleForwardedLocalStream(const Context&, const ssh::NewChannelPtr& open) override {
    std::lock_guard l(mu_);
    return handOverForwardedStream(trust_, open);
  }
  void ServerAlive(const Context& ctx, const PeerConn& conn) override {
    if (o_.server_alive <= 0) return;
    while (SleepFor(ctx, std::chrono::seconds(o_.server_alive))) {
      if (auto r = conn->SendRequest(ctx, ssh::kKeepalive, true); !r) {
        log::WithError(r.error()).Error("failed to send ssh keepalive");
      }
    }
  }

 private:
  HarnessOptions o_;
  RequestObserverPtr observer_;
  Signal done_;
  std::thread closer_;
  std::mutex mu_;
  std::shared_ptr<clientTrustListener> trust_;  // guarded by mu_
};

// What a program in the target session gets from the forwarded service.
int AskClientTrust() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto c = kx::client_trust_forwarding::client::MakeClient(ctx, "");
  if (!c) {
    std::fprintf(stderr, "client trust: %s\n", c.error().Message().c_str());
    return 1;
  }
  auto team = c->second.TeamInfoRequest(ctx);
  if (!team) {
    std::fprintf(stderr, "client trust: %s\n", team.error().Message().c_str());
    return 1;
  }
  auto token = c->second.ForwardTrustTokenRequest(ctx, {});
  if (!token) {
    std::fprintf(stderr, "client trust: %s\n", token.error().Message().c_str());
    return 1;
  }
  std::printf("team=%s user=%s token=%s\n", team->name().c_str(), team->user().c_str(), token->token().c_str());
  return 0;
}

// Each write becomes one warning-level log entry.
class LogWriter final : public Stream {
 public:
  using Stream::Write;
  Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  Result<void> Write(std::span<const uint8_t> d) override {
    log::Warn(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    return Ok();
  }
  Result<void> CloseWrite() override { return Ok(); }
  Result<void> Close() override { return Ok(); }
};

Result<RequestObserverPtr> Observer(const Context& ctx, const HarnessOptions& o) {
  if (o.print_traffic) {
    log::Info("log: print-traffic enabled");
    return NewRequestObserver(ctx, NewPrintingRequestConsumer(std::make_shared<LogWriter>()));
  }
  if (o.log_traffic.empty()) return RequestObserverPtr();
  log::WithField("filename", o.log_traffic).Info("log: log-traffic enabled, saving to file");
  // It records everything typed, passwords included: owner only.
  int fd = ::open(o.log_traffic.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + o.log_traffic, errno);
  auto out = std::make_shared<FdStream>(fd, fd, true);
  if (o.log_text) return NewRequestObserver(ctx, NewPrintingRequestConsumer(out));
  return NewRequestObserver(ctx, NewSerializingRequestConsumer(out));
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Ctrl+C reaches the whole process group; ssh decides when the session ends.
  utils::IgnoreOSSignals({SIGINT});
  if (argc == 2 && std::string(argv[1]) == "--ask-client-trust") return AskClientTrust();
  HarnessOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--target") o.target = next();
    else if (a == "--port") o.port = static_cast<uint16_t>(std::stoi(next()));
    else if (a == "--user") o.user = next();
    else if (a == "--key") o.key = next();
    else if (a == "--host-key") o.host_key = next();
    else if (a == "--data-dir") o.data_dir = next();
    else if (a == "--agent-key") o.agent_key = next();
    else if (a == "--fail") o.fail = next();
    else if (a == "--server-alive") o.server_alive = std::stoi(next());
    else if (a == "--log-traffic") o.log_traffic = next();
    else if (a == "--client-trust") o.client_trust = next();
    else if (a == "--pid-file") o.pid_file = next();
    else if (a == "--v3") o.v3 = true;
    else if (a == "--gateway-mode") o.gateway_mode = true;
    else if (a == "--forward-agent") o.forward_agent = true;
    else if (a == "--print-traffic") o.print_traffic = true;
    else if (a == "--log-text") o.log_text = true;
    else if (a == "--debug") o.debug = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!o.pid_file.empty()) {
    // Lets a test wait for this process to end: ssh does not wait for it.
    std::ofstream(o.pid_file) << ::getpid() << "\n";
  }
  loghooks::InitBridgeLogging(log::StandardLogger().NewEntry());
  loghooks::SetLevel(o.debug ? log::Level::kDebug : log::Level::kWarning);
  appdir::Appdir dirs;
  dirs.Data = o.data_dir;
  Context ctx = appdir::WithContext(Context::Background(), dirs);
  // As the product does: ssh hangs up its proxy command as it exits, and the
  // session then ends in order so that the traffic log is whole.
  auto hangup = SignalWatch::Start(ctx, {SIGHUP, SIGTERM});
  if (!hangup) {
    std::fprintf(stderr, "proxycommand: %s\n", hangup.error().Message().c_str());
    return 1;
  }

  auto observer = Observer(ctx, o);
  if (!observer) {
    std::fprintf(stderr, "proxycommand: %s\n", observer.error().Message().c_str());
    return 1;
  }
  bridgeConfig conf;
  conf.l = log::typed::L();
  conf.targetName = o.target;
  conf.fakeClientDialer = std::make_shared<TestDialer>(o, *observer);
  conf.observer = *observer;
  conf.gatewayMode = o.gateway_mode;
  // ssh's standard error stands in for the terminal.
  conf.warnWithoutPrompt = [](std::string_view text) -> Result<void> {
    std::fwrite(text.data(), 1, text.size(), stderr);
    return Ok();
  };
  auto bridge = newBridgeServer((*hangup)->ctx(), std::move(conf));
  if (!bridge) return 1;
  (*bridge)->bridgeV3 = o.v3;
  auto in = std::make_shared<FdStream>(0, -1, true);
  auto out = std::make_shared<FdStream>(-1, 1, true);
  auto r = (*bridge)->ListenAndServe(in, out);
  bridge->reset();
  if (*observer) (*observer)->CloseAndWait();
  if ((*hangup)->Received() != 0) return 0;
  if (!r) {
    std::fprintf(stderr, "proxycommand: %s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
