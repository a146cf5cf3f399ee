/*
 * Runs SSH user authentication over an established Transport for both sides. On the client,
 * ClientAuthenticate requests the userauth service and sends a none request to learn which methods
 * the server allows. It then runs the configured AuthMethods in order through ClientAuth, with
 * banners filtered from the replies, until one succeeds or no untried method remains. On the
 * server, ServerHandshake accepts the service and loops over requests, letting ServerAuth::Attempt
 * check each against the ServerConfig callbacks and counting failures against max_auth_tries. Both
 * handshakes close the transport on failure or context end, and otherwise pass it to Conn::Start
 * with the connection's identity.
 */
#include "lib/ssh/auth.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/cause.h"
#include "base/errorf.h"
#include "lib/ssh/wire.h"

namespace kx::ssh {

// Returned, wrapped, when the client has no method left or the server's failure limit is reached.
const Error kErrAuthFailed = Error::Sentinel("ssh: unable to authenticate");

using Outcome = AuthMethod::Outcome;
using internal::ClientAuth;

namespace {
constexpr size_t kMaxPrompts = 64;
}  // namespace

// Banner messages may arrive at any point; each is passed to banner_callback and skipped, so
// callers see only authentication replies.
Result<std::string> ClientAuth::Read() {
  while (true) {
    KX_ASSIGN_OR_RETURN(std::string p, t_.ReadPacket());
    if (MsgType(p) == kMsgUserauthBanner) {
      Reader r(p);
      (void)r.U8();
      KX_ASSIGN_OR_RETURN(auto msg, r.String());
      if (cfg_.banner_callback) cfg_.banner_callback(std::string(msg));
      continue;
    }
    return p;
  }
}

// Every request starts with the user, the service "ssh-connection" and the method name; callers
// append the method's own fields.
Writer ClientAuth::Begin(std::string_view method) const {
  Writer w(kMsgUserauthRequest);
  w.String(cfg_.user).String("ssh-connection").String(method);
  return w;
}

// SUCCESS ends authentication. FAILURE stores the server's method list in allowed and reports
// whether it was a partial success. Any other message is treated as a lost connection.
Result<Outcome> ClientAuth::Failure(std::string_view p) {
  Reader r(p);
  KX_ASSIGN_OR_RETURN(uint8_t t, r.U8());
  if (t == kMsgUserauthSuccess) return Outcome::kSuccess;
  if (t != kMsgUserauthFailure) return kErrConnectionLost.Wrap(fmt::format("unexpected message {} during authentication", t));
  KX_ASSIGN_OR_RETURN(allowed, r.NameList());
  KX_ASSIGN_OR_RETURN(bool partial, r.Bool());
  return partial ? Outcome::kPartial : Outcome::kFailure;
}

namespace {

class NoneMethod final : public AuthMethod {
 public:
  std::string Name() const override { return "none"; }
  // Sent first so that the server's FAILURE reply fills allowed; a server that accepts none ends
  // authentication here.
  Result<Outcome> Run(ClientAuth& a) override {
    KX_TRY(a.Send(a.Begin("none").Take()));
    KX_ASSIGN_OR_RETURN(std::string p, a.Read());
    return a.Failure(p);
  }
};

class PublicKeyMethod final : public AuthMethod {
 public:
  explicit PublicKeyMethod(std::function<Result<std::vector<std::shared_ptr<Signer>>>()> f) : signers_(std::move(f)) {}
  std::string Name() const override { return "publickey"; }

  Result<Outcome> Run(ClientAuth& a) override {
    // Signers are fetched each time the method runs, so the current keys of an agent are used.
    KX_ASSIGN_OR_RETURN(auto signers, signers_());
    Outcome last = Outcome::kFailure;
    for (auto& s : signers) {
      // Stops once the server has named its methods and publickey is not among them; an empty list
      // is taken as not yet known.
      if (!a.allowed.empty() && !NameListHas(a.allowed, "publickey")) break;
      PublicKey pub = s->Public();
      std::string algo = PickAlgo(pub, a.ServerSigAlgs());
      // A query without a signature comes first; only a PK_OK reply leads to signing with this
      // key.
      KX_TRY(a.Send(a.Begin("publickey").Bool(false).String(algo).String(pub.Blob()).Take()));
      KX_ASSIGN_OR_RETURN(std::string p, a.Read());
      if (MsgType(p) != kMsgUserauthPkOk) {
        KX_ASSIGN_OR_RETURN(last, a.Failure(p));
        if (last == Outcome::kSuccess) return last;
        continue;
      }
      // The signed data is the session id followed by the request fields with the signature flag
      // set to true; Attempt on the server rebuilds the same bytes.
      Writer data;
      data.String(a.SessionId()).U8(kMsgUserauthRequest).String(a.User()).String("ssh-connection");
      data.String("publickey").Bool(true).String(algo).String(pub.Blob());
      KX_ASSIGN_OR_WRAP(std::string sig, s->Sign(data.data(), algo), "ssh: signing for public-key authentication");
      KX_TRY(a.Send(a.Begin("publickey").Bool(true).String(algo).String(pub.Blob()).String(sig).Take()));
      KX_ASSIGN_OR_RETURN(std::string p2, a.Read());
      KX_ASSIGN_OR_RETURN(last, a.Failure(p2));
      // Partial success returns too, so that ClientAuthenticate can pick the next method.
      if (last != Outcome::kFailure) return last;
    }
    return last;
  }

 private:
  static std::string PickAlgo(const PublicKey& pub, const std::vector<std::string>& server) {
    auto algos = SignatureAlgorithms(pub);
    // Non-RSA keys take their first algorithm. For RSA, the first entry of SignatureAlgorithms
    // that the server advertises wins, so that order sets the preference.
    if (pub.Plain().Type() != "ssh-rsa") return algos[0];
    for (auto& a : algos)
      if (NameListHas(server, PlainAlgorithm(a))) return a;
    return algos.back();  // ssh-rsa when the server told us nothing
  }
  std::function<Result<std::vector<std::shared_ptr<Signer>>>()> signers_;
};

class PasswordMethod final : public AuthMethod {
 public:
  explicit PasswordMethod(std::function<Result<std::string>()> f) : f_(std::move(f)) {}
  std::string Name() const override { return "password"; }
  Result<Outcome> Run(ClientAuth& a) override {
    KX_ASSIGN_OR_RETURN(std::string pw, f_());
    KX_TRY(a.Send(a.Begin("password").Bool(false).String(pw).Take()));
    KX_ASSIGN_OR_RETURN(std::string p, a.Read());
    if (MsgType(p) == kMsgUserauthPkOk) {  // PASSWD_CHANGEREQ: changing passwords is not offered
      // With allowed emptied, ClientAuthenticate finds no method the server allows and ends
      // authentication.
      a.allowed.clear();
      return Outcome::kFailure;
    }
    return a.Failure(p);
  }

 private:
  std::function<Result<std::string>()> f_;
};

class KeyboardInteractiveMethod final : public AuthMethod {
 public:
  explicit KeyboardInteractiveMethod(KeyboardInteractiveFunc f) : f_(std::move(f)) {}
  std::string Name() const override { return "keyboard-interactive"; }
  Result<Outcome> Run(ClientAuth& a) override {
    // The language and submethods fields are sent empty.
    KX_TRY(a.Send(a.Begin("keyboard-interactive").String("").String("").Take()));
    while (true) {
      KX_ASSIGN_OR_RETURN(std::string p, a.Read());
      // The same message number carries INFO_REQUEST here; any other message ends the exchange
      // through Failure.
      if (MsgType(p) != kMsgUserauthPkOk) return a.Failure(p);
      Reader r(p);
      (void)r.U8();
      KX_ASSIGN_OR_RETURN(auto name, r.String());
      KX_ASSIGN_OR_RETURN(auto instruction, r.String());
      KX_ASSIGN_OR_RETURN(auto lang, r.String());
      (void)lang;
      KX_ASSIGN_OR_RETURN(uint32_t n, r.U32());
      // Rejected before any prompt is read; 64 prompts is the most accepted.
      if (n > kMaxPrompts) return kErrMalformed.Wrap("too many keyboard-interactive prompts");
      std::vector<Question> qs;
      for (uint32_t i = 0; i < n; ++i) {
        Question q;
        KX_ASSIGN_OR_RETURN(auto prompt, r.String());
        KX_ASSIGN_OR_RETURN(q.echo, r.Bool());
        q.prompt = std::string(prompt);
        qs.push_back(std::move(q));
      }
      KX_TRY_WRAP(r.End(), "ssh: keyboard-interactive request");
      KX_ASSIGN_OR_RETURN(auto answers, f_(std::string(name), std::string(instruction), qs));
      // One answer per question is required; a mismatch ends authentication instead of sending a
      // wrong-sized response.
      if (answers.size() != qs.size())
        return Errorf("ssh: {} answers for {} keyboard-interactive questions", answers.size(), qs.size());
      Writer w(kMsgUserauthInfoResponse);
      w.U32(static_cast<uint32_t>(answers.size()));
      for (auto& ans : answers) w.String(ans);
      KX_TRY(a.Send(w.Take()));
    }
  }

 private:
  KeyboardInteractiveFunc f_;
};

class RetryableMethod final : public AuthMethod {
 public:
  RetryableMethod(AuthMethodPtr m, int max) : m_(std::move(m)), max_(max) {}
  std::string Name() const override { return m_->Name(); }
  Result<Outcome> Run(ClientAuth& a) override {
    Outcome o = Outcome::kFailure;
    // A max of 0 or less retries without limit. Retries continue only while the attempt fails and
    // the server still lists this method.
    for (int i = 0; max_ <= 0 || i < max_; ++i) {
      KX_ASSIGN_OR_RETURN(o, m_->Run(a));
      if (o != Outcome::kFailure || !NameListHas(a.allowed, Name())) return o;
    }
    return o;
  }

 private:
  AuthMethodPtr m_;
  int max_;
};

Result<void> ClientAuthenticate(Transport& t, const ClientConfig& cfg) {
  KX_TRY(t.WritePacket(Writer(kMsgServiceRequest).String("ssh-userauth").Take()));
  KX_ASSIGN_OR_RETURN(std::string p, t.ReadPacket());
  if (MsgType(p) != kMsgServiceAccept)
    return kErrConnectionLost.Wrap(fmt::format("expected service accept, got message {}", MsgType(p)));
  ClientAuth a(t, cfg);
  // Only methods that ended in plain failure are recorded, so a method that gave partial success
  // may be chosen again.
  std::set<std::string> tried;
  // none always runs first to learn the allowed list, and it need not appear in cfg.auth.
  AuthMethodPtr m = std::make_shared<NoneMethod>();
  while (true) {
    KX_ASSIGN_OR_RETURN(Outcome o, m->Run(a));
    if (o == Outcome::kSuccess) return Ok();
    if (o == Outcome::kFailure) tried.insert(m->Name());
    m = nullptr;
    // cfg.auth order is the preference order; the first untried method the server allows is
    // chosen.
    for (auto& cand : cfg.auth)
      if (!tried.count(cand->Name()) && NameListHas(a.allowed, cand->Name())) {
        m = cand;
        break;
      }
    if (!m) {
      std::vector<std::string> t2(tried.begin(), tried.end());
      return kErrAuthFailed.Wrap(fmt::format("attempted methods [{}], no supported methods remain (server allows {})",
                                             JoinNameList(t2), JoinNameList(a.allowed)));
    }
  }
}

}  // namespace

AuthMethodPtr PublicKeysAuth(std::function<Result<std::vector<std::shared_ptr<Signer>>>()> signers) {
  return std::make_shared<PublicKeyMethod>(std::move(signers));
}
AuthMethodPtr PublicKeysAuth(std::vector<std::shared_ptr<Signer>> signers) {
  // Wraps a fixed list that every run returns unchanged.
  return PublicKeysAuth([s = std::move(signers)]() -> Result<std::vector<std::shared_ptr<Signer>>> { return s; });
}
AuthMethodPtr PasswordAuth(std::function<Result<std::string>()> password) {
  return std::make_shared<PasswordMethod>(std::move(password));
}
AuthMethodPtr KeyboardInteractiveAuth(KeyboardInteractiveFunc answer) {
  return std::make_shared<KeyboardInteractiveMethod>(std::move(answer));
}
AuthMethodPtr RetryableAuth(AuthMethodPtr m, int max_tries) {
  return std::make_shared<RetryableMethod>(std::move(m), max_tries);
}

Result<std::shared_ptr<Conn>> ClientHandshake(const Context& ctx, StreamPtr stream, ClientConfig cfg) {
  TransportConfig tc;
  tc.server = false;
  tc.version = cfg.version;
  tc.algorithms = cfg.algorithms;
  tc.rekey_bytes = cfg.rekey_bytes;
  tc.rekey_interval = cfg.rekey_interval;
  tc.clock = cfg.clock;
  tc.host_key_callback = cfg.host_key_callback;
  auto t = std::make_unique<Transport>(std::move(stream), std::move(tc));
  KX_TRY(t->Handshake(ctx));
  {
    // Closing the transport when the context ends unblocks reads inside authentication.
    auto reg = ctx.OnDone([&] { t->Close(); });
    Result<void> s = ClientAuthenticate(*t, cfg);
    if (!s) {
      t->Close();
      // A failure caused by cancellation is reported as a lost connection, with the context's
      // error as the cause.
      if (auto e = ctx.Err()) return WithCause(kErrConnectionLost, e->Wrap("ssh authentication"));
      return s.error();
    }
  }
  ConnInfo info;
  info.user = cfg.user;
  info.session_id = t->SessionId();
  info.client_version = t->ClientVersion();
  info.server_version = t->ServerVersion();
  info.server_host_key = t->ServerHostKey();
  return Conn::Start(std::move(t), std::move(info));
}

// ---- server ----

namespace {

struct ServerAuth {
  Transport& t;
  const ServerConfig& cfg;
  std::string user;
  std::string permissions;
  bool banner_sent = false;
  // Callback verdicts keyed by user and key blob, so a query and its signed follow-up call
  // public_key_callback only once; a refusal is cached as nullopt.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> pk_cache;

  // Only methods with a configured callback are advertised; none is never listed.
  std::vector<std::string> Methods() const {
    std::vector<std::string> m;
    if (cfg.public_key_callback) m.push_back("publickey");
    if (cfg.password_callback) m.push_back("password");
    if (cfg.keyboard_interactive_callback) m.push_back("keyboard-interactive");
    return m;
  }

  Result<void> SendBanner() {
    // Sent at most once, before the reply to the first request, and only when a banner is
    // configured.
    if (banner_sent || cfg.banner.empty()) return Ok();
    banner_sent = true;
    return t.WritePacket(Writer(kMsgUserauthBanner).String(cfg.banner).String("").Take());
  }

  // Partial success is never reported.
  Result<void> Fail() { return t.WritePacket(Writer(kMsgUserauthFailure).NameList(Methods()).Bool(false).Take()); }

  Result<std::optional<std::string>> CheckKey(const PublicKey& key) {
    auto k = std::make_pair(user, key.Blob());
    auto it = pk_cache.find(k);
    if (it != pk_cache.end()) return it->second;
    auto r = cfg.public_key_callback(user, key);
    std::optional<std::string> v;
    if (r) v = *r;
    pk_cache[k] = v;
    return v;
  }

  // kSuccess, kFailure (answered with a failure message) or kAnswered.
  enum Verdict { kFailure, kSuccess, kAnswered };
  // counts tells the caller whether a failure counts toward max_auth_tries. user is taken from
  // every request, so a later request may switch users.
  Result<Verdict> Attempt(std::string_view p, bool& counts) {
    Reader r(p);
    (void)r.U8();
    KX_ASSIGN_OR_RETURN(auto u, r.String());
    KX_ASSIGN_OR_RETURN(auto service, r.String());
    KX_ASSIGN_OR_RETURN(auto method, r.String());
    if (service != "ssh-connection")
      return kErrConnectionLost.Wrap(fmt::format("unknown service {:?}", std::string(service).substr(0, 64)));
    user = std::string(u);
    KX_TRY(SendBanner());
    counts = true;
    if (method == "none") {
      counts = false;
      if (cfg.no_client_auth) return kSuccess;
      return kFailure;
    }
    if (method == "publickey" && cfg.public_key_callback) {
      KX_ASSIGN_OR_RETURN(bool has_sig, r.Bool());
      KX_ASSIGN_OR_RETURN(auto algo, r.String());
      KX_ASSIGN_OR_RETURN(auto blob, r.String());
      // The algorithm must be supported and must match the key's type, so a key cannot be offered
      // under another type's algorithm.
      if (!NameListHas(SupportedHostKeyAlgos(), algo)) return kFailure;
      auto key = PublicKey::FromBlob(blob);
      if (!key || KeyTypeForAlgorithm(algo) != key->Type()) return kFailure;
      KX_ASSIGN_OR_RETURN(auto perm, CheckKey(*key));
      if (!has_sig) {
        if (!perm) return kFailure;  // a refused key counts, so probing is bounded
        // An acceptable query does not count against the limit; it is answered with PK_OK echoing
        // the algorithm and blob.
        counts = false;
        KX_TRY(t.WritePacket(Writer(kMsgUserauthPkOk).String(algo).String(blob).Take()));
        return kAnswered;
      }
      KX_ASSIGN_OR_RETURN(auto sig, r.String());
      KX_TRY_WRAP(r.End(), "ssh: publickey request");
      if (!perm) return kFailure;
      // Rebuilds the exact bytes the client signed, bound to this session's id.
      Writer data;
      data.String(t.SessionId()).U8(kMsgUserauthRequest).String(user).String("ssh-connection");
      data.String("publickey").Bool(true).String(algo).String(blob);
      // Only the requested algorithm is accepted for verification.
      if (!key->Verify(data.data(), sig, {PlainAlgorithm(algo)})) return kFailure;
      permissions = *perm;
      return kSuccess;
    }
    if (method == "password" && cfg.password_callback) {
      KX_ASSIGN_OR_RETURN(bool change, r.Bool());
      KX_ASSIGN_OR_RETURN(auto pw, r.String());
      // Password change requests are not supported and fail.
      if (change) return kFailure;
      auto res = cfg.password_callback(user, std::string(pw));
      if (!res) return kFailure;
      permissions = *res;
      return kSuccess;
    }
    if (method == "keyboard-interactive" && cfg.keyboard_interactive_callback) {
      // Lets the callback run any number of info request and response rounds over the transport;
      // malformed or unexpected answers become connection-lost errors.
      KeyboardInteractiveChallenge challenge =
          [this](const std::string& name, const std::string& instruction,
                 const std::vector<Question>& qs) -> Result<std::vector<std::string>> {
        Writer w(kMsgUserauthPkOk);
        w.String(name).String(instruction).String("").U32(static_cast<uint32_t>(qs.size()));
        for (auto& q : qs) w.String(q.prompt).Bool(q.echo);
        KX_TRY(t.WritePacket(w.Take()));
        KX_ASSIGN_OR_RETURN(std::string resp, t.ReadPacket());
        Reader rr(resp);
        KX_ASSIGN_OR_RETURN(uint8_t type, rr.U8());
        if (type != kMsgUserauthInfoResponse)
          return kErrConnectionLost.Wrap(fmt::format("expected keyboard-interactive answers, got message {}", type));
        KX_ASSIGN_OR_RETURN(uint32_t n, rr.U32());
        if (n != qs.size()) return kErrConnectionLost.Wrap("wrong number of keyboard-interactive answers");
        std::vector<std::string> answers;
        for (uint32_t i = 0; i < n; ++i) {
          KX_ASSIGN_OR_RETURN(auto ans, rr.String());
          answers.emplace_back(ans);
        }
        KX_TRY_WRAP(rr.End(), "ssh: keyboard-interactive answers");
        return answers;
      };
      auto res = cfg.keyboard_interactive_callback(user, challenge);
      if (!res) {
        // Connection-lost errors end authentication; any other callback error is an ordinary
        // failure.
        if (res.error().Is(kErrConnectionLost)) return res.error();
        return kFailure;
      }
      permissions = *res;
      return kSuccess;
    }
    return kFailure;
  }
};

}  // namespace

Result<std::shared_ptr<Conn>> ServerHandshake(const Context& ctx, StreamPtr stream, ServerConfig cfg) {
  // Checked before the handshake, which needs a host key.
  if (cfg.host_keys.empty()) return Error("ssh: server needs a host key");
  TransportConfig tc;
  tc.server = true;
  tc.version = cfg.version;
  tc.algorithms = cfg.algorithms;
  tc.rekey_bytes = cfg.rekey_bytes;
  tc.rekey_interval = cfg.rekey_interval;
  tc.clock = cfg.clock;
  tc.host_keys = cfg.host_keys;
  auto t = std::make_unique<Transport>(std::move(stream), std::move(tc));
  KX_TRY(t->Handshake(ctx));
  auto reg = ctx.OnDone([&] { t->Close(); });
  auto run = [&]() -> Result<std::pair<std::string, std::string>> {
    KX_ASSIGN_OR_RETURN(std::string p, t->ReadPacket());
    Reader r(p);
    KX_ASSIGN_OR_RETURN(uint8_t type, r.U8());
    KX_ASSIGN_OR_RETURN(auto service, r.String());
    if (type != kMsgServiceRequest || service != "ssh-userauth") {
      // Disconnect reason code 7, sent with the text "service not available".
      t->Disconnect(7, "service not available");
      return kErrConnectionLost.Wrap("client did not ask for user authentication");
    }
    KX_TRY(t->WritePacket(Writer(kMsgServiceAccept).String("ssh-userauth").Take()));
    ServerAuth a{*t, cfg};
    int failures = 0;
    while (true) {
      KX_ASSIGN_OR_RETURN(std::string req, t->ReadPacket());
      // Any message other than a userauth request during authentication ends the connection.
      if (req.empty() || static_cast<uint8_t>(req[0]) != kMsgUserauthRequest)
        return kErrConnectionLost.Wrap(fmt::format("expected an authentication request, got message {}",
                                                   req.empty() ? 0 : static_cast<uint8_t>(req[0])));
      bool counts = false;
      auto ok = a.Attempt(req, counts);
      if (!ok) {
        // Errors from Attempt, such as malformed requests, disconnect with their message as the
        // reason text.
        t->Disconnect(2, ok.error().Message());
        return ok.error();
      }
      if (*ok == ServerAuth::kSuccess) {
        KX_TRY(t->WritePacket(Writer(kMsgUserauthSuccess).Take()));
        return std::make_pair(a.user, a.permissions);
      }
      // A PK_OK reply was already sent, so no FAILURE follows.
      if (*ok == ServerAuth::kAnswered) continue;
      // With max_auth_tries set to 6, the sixth counting failure disconnects instead of sending
      // FAILURE.
      if (counts && ++failures >= cfg.max_auth_tries) {
        t->Disconnect(2, "too many authentication failures");
        return kErrAuthFailed.Wrap("too many authentication failures");
      }
      KX_TRY(a.Fail());
    }
  };
  auto res = run();
  if (!res) {
    // The transport is closed on every failure, so Conn::Start is reached only after success.
    t->Close();
    if (auto e = ctx.Err()) return WithCause(kErrConnectionLost, e->Wrap("ssh authentication"));
    return res.error();
  }
  ConnInfo info;
  info.server = true;
  info.user = res->first;
  info.permissions = res->second;
  info.session_id = t->SessionId();
  info.client_version = t->ClientVersion();
  info.server_version = t->ServerVersion();
  return Conn::Start(std::move(t), std::move(info));
}

}  // namespace kx::ssh
