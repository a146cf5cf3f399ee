// kxt-storedriver: one client-store operation per call, so tests can race
// real processes on one file.
//   config-get FILE SECTION KEY | config-set FILE SECTION KEY VALUE... |
//   config-print FILE | config-check FILE ROUNDS
//   state-add DATA PREFIX COUNT | state-list DATA | state-remove DATA ID |
//   state-save-loop DATA SECONDS | state-bench DATA TEAMS ROUNDS
//   seal DATA TEXT | open DATA TEXT
//   enroll DATA URL [TEAM_HINT] (prints "progress N" and "open URL"; a test
//   completes the enrollment) | token-enroll DATA URL TEAM TOKEN [default]
//   cache-set ROOT MINUTES NAME VALUE | cache-get ROOT MINUTES NAME
//   ctf-serve DATA SOCKET TARGET [PREV_SOCKET] [nocache] (until SIGTERM) |
//   ctf-token SOCKET N [VIA...]
// The keyring comes from KXT_KEYRING and the simulated host's registry.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "appdir/appdir.h"
#include "base/stream.h"
#include "client_trust_forwarding/client/client.h"
#include "client_trust_forwarding/server/server.h"
#include "keyring/keyring.h"
#include "kxt/config/config.h"
#include "localkx/enroll/enroll.h"
#include "localkx/state/state.h"
#include "localstore/dcache/dcache.h"

namespace kx {
namespace {

namespace ctf = client_trust_forwarding;

using localkx::state::State;
using localkx::state::TeamState;

// Failures exit with 1 and Usage exits with 2, so a caller can tell a failed operation from
// malformed arguments.
int Fail(const Error& e) {
  std::fprintf(stderr, "error: %s\n", e.Message().c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr, "usage: kxt-storedriver <operation> <args...> (see the source)\n");
  return 2;
}

// The command's side of enrollment, on standard output.
class DriverUI : public localkx::enroll::UI {
 public:
  // Prints the status as its integer value and flushes at once, so a test reading the pipe sees
  // each line while enrollment is still waiting.
  void AddAccountUpdateState(localkx::enroll::AddAccountStatus status) override {
    std::printf("progress %d\n", int(status));
    std::fflush(stdout);
  }
  Result<client::sdk::Options> ClientOptions(const Context&) override { return client::sdk::Options{}; }
  Result<std::shared_ptr<client::sdk::DeviceEnrollmentClient>> EnrollmentClient(const std::string& url) override {
    client::sdk::Options o;
    // Disconnected mode is set on the enrollment client so that offline credentials are issued
    // too.
    o.DisconnectedMode = true;  // offline credentials too
    return client::sdk::NewClientEnrollmentClient(url, o);
  }
  // Prints the URL instead of opening it, and ignores the second argument. The test reads this
  // line and completes the enrollment itself.
  void OpenUrl(const std::string& url, const std::string&) override {
    std::printf("open %s\n", url.c_str());
    std::fflush(stdout);
  }
  Result<State> StateIgnoreOptions() override { return State::LoadState(""); }
};

// Gets the keyring selected through KXT_KEYRING and attaches it to a fresh background context. Any
// error from either step is returned unchanged.
Result<Context> WithProvidedKeyring() {
  KX_ASSIGN_OR_RETURN(auto k, keyring::ProvideKeyring());
  return keyring::WithKeyring(Context::Background(), k);
}

// a[0] names the operation and a[1] is always its first operand. Each branch also checks the
// argument count, and anything unmatched falls through to Usage at the end.
int Run(const std::vector<std::string>& a) {
  if (a.size() < 2) return Usage();
  const std::string& op = a[0];
  Context ctx = Context::Background();
  if (op == "config-get" && a.size() == 4) {
    auto r = kxt::config::Get(a[1], a[2], a[3]);
    if (!r) return Fail(r.error());
    std::printf("%s\n", r->value.c_str());
    return 0;
  }
  if (op == "config-set" && a.size() >= 5) {
    // Every value is its own Set call. For example, config-set F S K 1 2 3 writes three times and
    // leaves 3, and the race test relies on these repeated writes.
    for (size_t i = 4; i < a.size(); ++i)
      if (Result<void> s = kxt::config::Set(ctx, a[1], a[2], a[3], a[i]); !s) return Fail(s.error());
    return 0;
  }
  // Needs only FILE, which the size check at the top guarantees. Any extra arguments are ignored.
  if (op == "config-print") {
    Result<void> s = kxt::config::Print(a[1], std::cout);
    return s ? 0 : Fail(s.error());
  }
  if (op == "config-check" && a.size() == 3) {
    // Text that is not a number gives 0 rounds, which succeeds without loading anything.
    for (int i = 0; i < std::atoi(a[2].c_str()); ++i)
      if (auto c = kxt::config::Load(a[1]); !c) return Fail(c.error());
    return 0;
  }

  if ((op == "cache-set" && a.size() == 5) || (op == "cache-get" && a.size() == 4)) {
    // ROOT and MINUTES configure the cache. It is built before the operation is told apart, so a
    // bad root fails cache-set and cache-get alike.
    auto c = localstore::dcache::New(ctx, {a[1], std::chrono::minutes(std::atoi(a[2].c_str())), nullptr});
    if (!c) return Fail(c.error());
    if (op == "cache-set") {
      Result<void> st = (*c)->Set(ctx, a[3], a[4]);
      return st ? 0 : Fail(st.error());
    }
    auto v = (*c)->Get(ctx, a[3]);
    if (!v) return Fail(v.error());
    std::printf("%s\n", v->c_str());
    return 0;
  }

  // Each remaining operation takes DATA as a[1]. It is stored as the current data directory before
  // any state is loaded or saved. The config and cache branches above return earlier because their
  // a[1] is a file or a cache root.
  appdir::Current.Data = a[1];
  if (op == "state-add" && a.size() == 4) {
    // Each team gets its own load, add and save, so two racing processes interleave whole cycles.
    // For example, PREFIX a with COUNT 20 adds teams a0 through a19.
    for (int i = 0; i < std::atoi(a[3].c_str()); ++i) {
      auto s = State::LoadState("");
      if (!s) return Fail(s.error());
      auto t = std::make_shared<TeamState>();
      t->Name = a[2] + std::to_string(i);
      t->User = "user";
      t->Url = "https://app.example.com";
      if (Result<void> st = s->AddTeam(t, false); !st) return Fail(st.error());
      if (Result<void> st = s->Save(ctx); !st) return Fail(st.error());
    }
    return 0;
  }
  if (op == "state-list") {
    auto s = State::LoadState("");
    if (!s) return Fail(s.error());
    // This output format, "ID NAME" with " default" after the default team, is what the race test
    // parses.
    for (const auto& t : s->Teams) std::printf("%s %s%s\n", t->ID.c_str(), t->Name.c_str(), t->ID == s->DefaultTeamID ? " default" : "");
    return 0;
  }
  if (op == "state-remove" && a.size() == 3) {
    auto s = State::LoadState("");
    if (!s) return Fail(s.error());
    // The result of the removal is not checked, and the state is saved either way.
    s->RemoveTeamByID(a[2]);
    Result<void> st = s->Save(ctx);
    return st ? 0 : Fail(st.error());
  }
  if (op == "state-save-loop" && a.size() == 3) {
    // Repeats load-then-save until SECONDS have passed and reports how many saves finished.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(a[2].c_str()));
    int n = 0;
    while (std::chrono::steady_clock::now() < until) {
      auto s = State::LoadState("");
      if (!s) return Fail(s.error());
      if (Result<void> st = s->Save(ctx); !st) return Fail(st.error());
      ++n;
    }
    std::printf("%d saves\n", n);
    return 0;
  }
  if (op == "state-bench" && a.size() == 4) {
    // Builds an in-memory State that is never loaded, holding TEAMS teams with 300-character token
    // strings. Only Save is timed. For example, 100 rounds that take 250 ms in total print 2.50 ms
    // per save.
    State s;
    int teams = std::atoi(a[2].c_str()), rounds = std::atoi(a[3].c_str());
    for (int i = 0; i < teams; ++i) {
      auto t = std::make_shared<TeamState>();
      t->Name = "team" + std::to_string(i);
      t->User = "user" + std::to_string(i);
      t->Url = "https://app.example.com";
      t->RawToken = "v1::" + std::string(300, 'A');
      t->RawClientToken = "v1::" + std::string(300, 'B');
      if (Result<void> st = s.AddTeam(t, false); !st) return Fail(st.error());
    }
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
      if (Result<void> st = s.Save(ctx); !st) return Fail(st.error());
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
    std::printf("Save of %d teams (%zu bytes): %.2f ms per save\n", teams, s.Encode().size(), ms);
    return 0;
  }
  if (op == "enroll" && (a.size() == 3 || a.size() == 4)) {
    auto kctx = WithProvidedKeyring();
    if (!kctx) return Fail(kctx.error());
    DriverUI ui;
    // The team hint is a[3] when given and empty otherwise. The URL is a[2].
    auto team = localkx::enroll::Exec(*kctx, ui, {a.size() == 4 ? a[3] : "", a[2], false, false});
    if (!team) return Fail(team.error());
    std::printf("enrolled %s %s %s\n", (*team)->ID.c_str(), (*team)->Name.c_str(), (*team)->User.c_str());
    return 0;
  }
  // A sixth argument is accepted only if it is "default", and then the size check alone turns the
  // default flag on.
  if (op == "token-enroll" && (a.size() == 5 || (a.size() == 6 && a[5] == "default"))) {
    auto kctx = WithProvidedKeyring();
    if (!kctx) return Fail(kctx.error());
    DriverUI ui;
    Result<void> st = localkx::enroll::ExecToken(*kctx, ui, {a[3], a[2], a.size() == 6, a[4]});
    return st ? 0 : Fail(st.error());
  }
  if (op == "ctf-serve" && a.size() >= 4) {
    // ctf-serve DATA SOCKET TARGET [PREV_SOCKET] [nocache]: serves until
    // SIGTERM or SIGINT.
    sigset_t stop;
    // The signals are blocked before the waiter thread exists, so the thread inherits the mask.
    // sigwait can then receive them instead of the default action ending the process.
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // nocache is recognised only as the last argument, and a[4] is a previous socket unless it is
    // "nocache". For example, "DATA S T nocache" gives nocache=true and no previous socket.
    bool nocache = a.back() == "nocache";
    std::string prev = a.size() >= 5 && a[4] != "nocache" ? a[4] : "";
    Context sctx = Context::Background();
    // With nocache the server context has no keyring attached.
    if (!nocache) {
      auto kctx = WithProvidedKeyring();
      if (!kctx) return Fail(kctx.error());
      sctx = *kctx;
    }
    std::shared_ptr<const TeamState> team;
    std::shared_ptr<client::sdk::ForwardTrustClient> platform;
    // Without a previous socket, this server uses the current team's decrypted token for a
    // static-token platform client. With one, team and platform stay null and the server gets a
    // client of the previous socket instead.
    if (prev.empty()) {
      auto kctx = WithProvidedKeyring();
      if (!kctx) return Fail(kctx.error());
      auto s = State::LoadState("");
      if (!s) return Fail(s.error());
      auto cur = s->Current();
      if (!cur || !*cur) return Fail(Error("no enrolled team"));
      auto tok = (*cur)->GetDecryptedToken(*kctx);
      if (!tok) return Fail(tok.error());
      team = *cur;
      platform = client::sdk::New(client::sdk::NewStaticTokenSource(*tok), (*cur)->Url, client::sdk::Options{});
    }
    std::optional<ctf::client::Client> prev_client;
    ctf::client::Connection prev_conn;
    if (!prev.empty()) {
      auto made = ctf::client::MakeClient(ctx, prev);
      if (!made) return Fail(made.error());
      prev_conn = made->first;
      prev_client = std::move(made->second);
    }
    auto l = ListenUnix(a[2]);
    if (!l) return Fail(l.error());
    auto srv = ctf::server::MakeServer(log::StandardLogger().NewEntry(), platform, std::move(*l), a[3], team,
                                       std::move(prev_client), prev_conn);
    // A signal cancels run_ctx, which ends Run. The join only returns once the waiter has received
    // a signal.
    auto [run_ctx, cancel] = WithCancel(sctx);
    std::thread waiter([&stop, cancel = cancel] {
      int sig = 0;
      sigwait(&stop, &sig);
      cancel();
    });
    Result<void> st = srv->Run(run_ctx);
    srv->Close();
    waiter.join();
    return st ? 0 : Fail(st.error());
  }
  if (op == "ctf-token" && a.size() >= 3) {
    // ctf-token SOCKET N [VIA...]: N token requests on one connection; the
    // mean round trip.
    auto made = ctf::client::MakeClient(ctx, a[1]);
    if (!made) return Fail(made.error());
    ::client_trust_forwarding::TrustForwardRequest req;
    for (size_t i = 3; i < a.size(); ++i) req.add_via(a[i]);
    int n = std::atoi(a[2].c_str());
    auto start = std::chrono::steady_clock::now();
    std::string last;
    for (int i = 0; i < n; ++i) {
      auto r = made->second.ForwardTrustTokenRequest(ctx, req);
      if (!r) return Fail(r.error());
      last = r->token();
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    std::printf("%d token requests: %.1f us per request (last token %zu bytes)\n", n, us, last.size());
    return 0;
  }
  // seal encrypts TEXT and open decrypts it, both through the provided keyring's secret box. The
  // result is printed as a single line.
  if ((op == "seal" || op == "open") && a.size() == 3) {
    auto k = keyring::ProvideKeyring();
    if (!k) return Fail(k.error());
    auto box = (*k)->SecretBox();
    if (!box) return Fail(box.error());
    auto out = op == "seal" ? (*box)->Encrypt(a[2]) : (*box)->Decrypt(a[2]);
    if (!out) return Fail(out.error());
    std::printf("%s\n", out->c_str());
    return 0;
  }
  return Usage();
}

}  // namespace
}  // namespace kx

// argv[0] is dropped, so a[0] is the operation.
int main(int argc, char** argv) { return kx::Run(std::vector<std::string>(argv + 1, argv + argc)); }
