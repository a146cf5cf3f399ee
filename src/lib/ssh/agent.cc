/*
 * Speaks the agent wire protocol in both directions over a Stream, where each message is a 4-byte
 * big-endian length followed by a type byte and its fields. AgentClient turns each Agent call into
 * one request, sends it through Call under a mutex, and decodes the single reply. ServeAgent reads
 * requests in a loop and hands each to Answer, which dispatches to any Agent and encodes the reply
 * that is written back. Keyring is an in-memory Agent whose entries expire by its clock; while
 * locked it lists nothing and refuses signing and key changes.
 */
#include "lib/ssh/agent.h"

#include <algorithm>

#include "base/errorf.h"
#include "lib/ssh/crypto.h"
#include "lib/ssh/transport.h"
#include "lib/ssh/wire.h"

namespace kx::ssh {

// Returned, wrapped with the operation name, whenever an agent answers with anything but the
// expected reply type.
const Error kErrAgentFailure = Error::Sentinel("ssh: agent refused the request");

namespace {

// Message and constraint codes of the agent protocol; the constraint codes appear only inside
// constrained add-identity messages.
enum : uint8_t {
  kAgentFailure = 5,
  kAgentSuccess = 6,
  kRequestIdentities = 11,
  kIdentitiesAnswer = 12,
  kSignRequest = 13,
  kSignResponse = 14,
  kAddIdentity = 17,
  kRemoveIdentity = 18,
  kRemoveAllIdentities = 19,
  kLock = 22,
  kUnlock = 23,
  kAddIdConstrained = 25,
  kExtension = 27,
  kConstrainLifetime = 1,
  kConstrainConfirm = 2,
  kConstrainExtension = 255,
};

constexpr uint32_t kMaxAgentMessage = 256 * 1024;

// Returns an empty string only when the stream ends before any byte of a new message; a stream
// ending inside the header or body fails in ReadFull. Zero and oversized lengths are rejected as
// malformed, so every returned message has at least its type byte.
Result<std::string> ReadMessage(Stream& s) {
  uint8_t len[4];
  // Reading one byte first separates a clean close between messages from a truncated header.
  auto n = s.Read(std::span<uint8_t>(len, 1));
  if (!n) return n.error();
  if (*n == 0) return std::string();  // clean end of stream
  KX_TRY(ReadFull(s, std::span<uint8_t>(len + 1, 3)));
  uint32_t l = uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3];
  if (l == 0 || l > kMaxAgentMessage) return kErrMalformed.Wrap(fmt::format("agent message of {} bytes", l));
  std::string msg(l, '\0');
  KX_TRY(ReadFull(s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(msg.data()), l)));
  return msg;
}

// Frames msg as a length-prefixed string, the same 4-byte length that ReadMessage expects.
Result<void> WriteMessage(Stream& s, std::string_view msg) { return s.Write(Writer().String(msg).Take()); }

// A signer that signs through an agent.
class AgentSigner final : public Signer {
 public:
  // Holds the agent by reference, so the agent must outlive this signer.
  AgentSigner(Agent& a, PublicKey k) : agent_(a), key_(std::move(k)) {}
  PublicKey Public() const override { return key_; }
  Result<std::string> Sign(std::string_view data, std::string_view algorithm) override {
    return agent_.Sign(key_, data, AgentFlagsFor(algorithm));
  }

 private:
  Agent& agent_;
  PublicKey key_;
};

}  // namespace

// Example: "rsa-sha2-512" gives kAgentRsaSha2_512, while "ssh-ed25519" or "ssh-rsa" gives 0, which
// leaves the agent its default signature.
uint32_t AgentFlagsFor(std::string_view algorithm) {
  std::string plain = PlainAlgorithm(algorithm);
  if (plain == "rsa-sha2-256") return kAgentRsaSha2_256;
  if (plain == "rsa-sha2-512") return kAgentRsaSha2_512;
  return 0;
}

// Lists once and wraps each key; keys added to or removed from the agent later are not reflected
// in the returned signers.
Result<std::vector<std::shared_ptr<Signer>>> Agent::Signers() {
  KX_ASSIGN_OR_RETURN(auto keys, List());
  std::vector<std::shared_ptr<Signer>> out;
  for (auto& k : keys) out.push_back(std::make_shared<AgentSigner>(*this, k.key));
  return out;
}

// ---- client ----

Result<std::string> AgentClient::Call(std::string request) {
  // One lock spans both write and read, so concurrent callers cannot interleave requests or take
  // each other's replies.
  std::lock_guard l(mu_);
  KX_TRY_WRAP(WriteMessage(*s_, request), "ssh agent");
  KX_ASSIGN_OR_WRAP(std::string reply, ReadMessage(*s_), "ssh agent");
  // ReadMessage reports a close as an empty string, so a returned reply is never empty and callers
  // may read reply[0] without a length check.
  if (reply.empty()) return kErrConnectionLost.Wrap("agent closed the connection");
  return reply;
}

Result<void> AgentClient::Simple(std::string request, std::string_view what) {
  KX_ASSIGN_OR_RETURN(std::string reply, Call(std::move(request)));
  // Any reply type other than SUCCESS, FAILURE included, becomes kErrAgentFailure wrapped with
  // what.
  if (static_cast<uint8_t>(reply[0]) == kAgentSuccess) return Ok();
  return kErrAgentFailure.Wrap(what);
}

Result<std::vector<AgentKey>> AgentClient::List() {
  KX_ASSIGN_OR_RETURN(std::string reply, Call(Writer(kRequestIdentities).Take()));
  Reader r(reply);
  KX_ASSIGN_OR_RETURN(uint8_t t, r.U8());
  if (t != kIdentitiesAnswer) return kErrAgentFailure.Wrap("list keys");
  KX_ASSIGN_OR_RETURN(uint32_t n, r.U32());
  // Each key takes at least two 4-byte length prefixes, so more than 256 KiB / 8 = 32768 keys
  // cannot fit in one message.
  if (n > kMaxAgentMessage / 8) return kErrMalformed.Wrap("agent key count");
  std::vector<AgentKey> out;
  for (uint32_t i = 0; i < n; ++i) {
    KX_ASSIGN_OR_RETURN(auto blob, r.String());
    KX_ASSIGN_OR_RETURN(auto comment, r.String());
    auto key = PublicKey::FromBlob(blob);
    // Unknown keys are skipped so that one unusable type does not hide the rest; their blob and
    // comment were already consumed, which keeps the reader aligned.
    if (!key) continue;  // a key type we cannot use
    out.push_back({*key, std::string(comment)});
  }
  return out;
}

Result<std::string> AgentClient::Sign(const PublicKey& key, std::string_view data, uint32_t flags) {
  KX_ASSIGN_OR_RETURN(std::string reply, Call(Writer(kSignRequest).String(key.Blob()).String(data).U32(flags).Take()));
  Reader r(reply);
  KX_ASSIGN_OR_RETURN(uint8_t t, r.U8());
  if (t != kSignResponse) return kErrAgentFailure.Wrap("sign");
  KX_ASSIGN_OR_RETURN(auto sig, r.String());
  return std::string(sig);
}

Result<void> AgentClient::Add(const AddedKey& key) {
  // Any constraint switches to the constrained message type; with no constraints, the plain add
  // message is sent.
  bool constrained = key.lifetime_secs || key.confirm || !key.constraint_extensions.empty();
  Writer w(constrained ? kAddIdConstrained : kAddIdentity);
  std::string fields = key.key.MarshalPrivateFields();
  w.Raw(fields).String(key.comment);
  // The private fields are wiped once they are copied into the writer, and the whole message is
  // wiped after sending, whether or not it succeeded.
  Wipe(fields);
  if (key.lifetime_secs) w.U8(kConstrainLifetime).U32(key.lifetime_secs);
  if (key.confirm) w.U8(kConstrainConfirm);
  // Extension data is appended raw without a length of its own, so extensions must come last;
  // Answer relies on this.
  for (auto& [name, data] : key.constraint_extensions) w.U8(kConstrainExtension).String(name).Raw(data);
  std::string msg = w.Take();
  Result<void> s = Simple(msg, "add key");
  Wipe(msg);
  return s;
}

Result<void> AgentClient::Remove(const PublicKey& key) {
  return Simple(Writer(kRemoveIdentity).String(key.Blob()).Take(), "remove key");
}
Result<void> AgentClient::RemoveAll() { return Simple(Writer(kRemoveAllIdentities).Take(), "remove all keys"); }
Result<void> AgentClient::Lock(std::string_view p) { return Simple(Writer(kLock).String(p).Take(), "lock"); }
Result<void> AgentClient::Unlock(std::string_view p) { return Simple(Writer(kUnlock).String(p).Take(), "unlock"); }

// ---- server ----

namespace {

// An error returned here means the request was malformed, and ServeAgent then ends the connection.
// Anything the agent refuses or does not know becomes a FAILURE reply, and the session goes on.
Result<std::string> Answer(Agent& agent, std::string_view msg) {
  const std::string failure = Writer(kAgentFailure).Take();
  const std::string success = Writer(kAgentSuccess).Take();
  Reader r(msg);
  KX_ASSIGN_OR_RETURN(uint8_t type, r.U8());
  // Maps an agent result to a one-byte SUCCESS or FAILURE reply; no error detail is sent.
  auto ok = [&](const Result<void>& s) { return s ? success : failure; };
  switch (type) {
    case kRequestIdentities: {
      auto keys = agent.List();
      if (!keys) return failure;
      Writer w(kIdentitiesAnswer);
      w.U32(static_cast<uint32_t>(keys->size()));
      for (auto& k : *keys) w.String(k.key.Blob()).String(k.comment);
      return w.Take();
    }
    case kSignRequest: {
      KX_ASSIGN_OR_RETURN(auto blob, r.String());
      KX_ASSIGN_OR_RETURN(auto data, r.String());
      KX_ASSIGN_OR_RETURN(uint32_t flags, r.U32());
      // Trailing bytes after the flags make the request malformed rather than merely refused.
      KX_TRY(r.End());
      auto key = PublicKey::FromBlob(blob);
      if (!key) return failure;
      auto sig = agent.Sign(*key, data, flags);
      if (!sig) return failure;
      return Writer(kSignResponse).String(*sig).Take();
    }
    case kAddIdentity:
    case kAddIdConstrained: {
      AddedKey k;
      auto key = ReadPrivateFields(r);
      if (!key) {
        // Malformed key fields end the connection, while an unsupported key type only refuses this
        // request.
        if (key.error().Is(kErrMalformed)) return key.error();
        return failure;  // a key type we do not hold
      }
      k.key = std::move(*key);
      KX_ASSIGN_OR_RETURN(auto comment, r.String());
      k.comment = std::string(comment);
      bool opaque_tail = false;
      // Constraints are read only for the constrained type; for a plain add, any leftover bytes
      // fail the End check below.
      while (type == kAddIdConstrained && !r.Empty()) {
        KX_ASSIGN_OR_RETURN(uint8_t c, r.U8());
        if (c == kConstrainLifetime) {
          KX_ASSIGN_OR_RETURN(k.lifetime_secs, r.U32());
        } else if (c == kConstrainConfirm) {
          k.confirm = true;
        } else if (c == kConstrainExtension) {
          // Extension data has no length of its own; nothing after it can be read.
          KX_ASSIGN_OR_RETURN(auto name, r.String());
          k.constraint_extensions.emplace_back(std::string(name), std::string(r.Rest()));
          opaque_tail = true;
          // Leaves the while loop, not the switch.
          break;
        } else {
          // An unknown constraint refuses the whole add, because it cannot be skipped without
          // knowing its length.
          return failure;
        }
      }
      if (!opaque_tail) KX_TRY(r.End());
      return ok(agent.Add(k));
    }
    case kRemoveIdentity: {
      KX_ASSIGN_OR_RETURN(auto blob, r.String());
      auto key = PublicKey::FromBlob(blob);
      if (!key) return failure;
      return ok(agent.Remove(*key));
    }
    case kRemoveAllIdentities:
      return ok(agent.RemoveAll());
    case kLock:
    case kUnlock: {
      KX_ASSIGN_OR_RETURN(auto pass, r.String());
      return ok(type == kLock ? agent.Lock(pass) : agent.Unlock(pass));
    }
    default:
      return failure;
  }
}

}  // namespace

Result<void> ServeAgent(const Context& ctx, Agent& agent, Stream& s) {
  // Closing the stream when the context ends unblocks a pending Read. ctx.Err is checked first, so
  // cancellation is reported as the context's error rather than as a read failure.
  auto reg = ctx.OnDone([&] { (void)s.Close(); });
  while (true) {
    auto msg = ReadMessage(s);
    if (auto e = ctx.Err()) return *e;
    if (!msg) return msg.error();
    if (msg->empty()) return Ok();
    auto reply = Answer(agent, *msg);
    // Requests may carry private keys or passphrases, so each is wiped once it has been answered.
    Wipe(*msg);
    if (!reply) return reply.error().Wrap("ssh agent request");
    KX_TRY(WriteMessage(s, *reply));
  }
}

// ---- keyring ----

namespace {
const Error kErrLocked = Error("agent: locked");
}

// Caller must hold mu_. A key expires exactly at its deadline: one added with 10 s at t0 is gone
// at t0 + 10 s.
void Keyring::ExpireLocked() {
  SystemTime now = clock_.Now();
  std::erase_if(keys_, [&](const Entry& e) { return e.expires && now >= *e.expires; });
}

Result<std::vector<AgentKey>> Keyring::List() {
  std::lock_guard l(mu_);
  ExpireLocked();
  std::vector<AgentKey> out;
  // Expired keys are dropped even while locked; a locked keyring then reports an empty list rather
  // than an error.
  if (locked_) return out;
  for (auto& e : keys_) out.push_back({e.key.Public(), e.comment});
  return out;
}

Result<std::string> Keyring::Sign(const PublicKey& key, std::string_view data, uint32_t flags) {
  std::lock_guard l(mu_);
  ExpireLocked();
  if (locked_) return kErrLocked;
  for (auto& e : keys_) {
    if (!(e.key.Public() == key)) continue;
    std::string algo;
    // Only RSA keys take an algorithm choice. Flags with both bits set pick rsa-sha2-512, and no
    // bits pick ssh-rsa. Every other key type gets an empty algorithm.
    if (key.Plain().Type() == "ssh-rsa")
      algo = flags & kAgentRsaSha2_512 ? "rsa-sha2-512" : flags & kAgentRsaSha2_256 ? "rsa-sha2-256" : "ssh-rsa";
    return e.key.Sign(data, algo);
  }
  return Error("agent: key not found");
}

Result<void> Keyring::Add(const AddedKey& key) {
  // Unsupported constraints are refused before the lock is taken, and nothing changes.
  if (key.confirm) return Error("agent: confirmation before use is not supported");
  if (!key.constraint_extensions.empty())
    return Errorf("agent: unsupported constraint {:?}", key.constraint_extensions[0].first);
  std::lock_guard l(mu_);
  if (locked_) return kErrLocked;
  ExpireLocked();
  Entry e{key.key, key.comment, std::nullopt};
  // The deadline is fixed from the clock at add time; a lifetime of 0 leaves no deadline.
  if (key.lifetime_secs) e.expires = clock_.Now() + std::chrono::seconds(key.lifetime_secs);
  // Adding a key that is already held replaces it (and its constraints).
  std::erase_if(keys_, [&](const Entry& x) { return x.key.Public() == key.key.Public(); });
  keys_.push_back(std::move(e));
  return Ok();
}

Result<void> Keyring::Remove(const PublicKey& key) {
  std::lock_guard l(mu_);
  if (locked_) return kErrLocked;
  ExpireLocked();
  // Expired keys are purged first, so removing an expired key reports not found.
  size_t n = std::erase_if(keys_, [&](const Entry& x) { return x.key.Public() == key; });
  if (n == 0) return Error("agent: key not found");
  return Ok();
}

Result<void> Keyring::RemoveAll() {
  std::lock_guard l(mu_);
  if (locked_) return kErrLocked;
  keys_.clear();
  return Ok();
}

Result<void> Keyring::Lock(std::string_view passphrase) {
  std::lock_guard l(mu_);
  // Locking twice is an error, so a second Lock never overwrites the stored passphrase.
  if (locked_) return kErrLocked;
  locked_ = true;
  passphrase_ = std::string(passphrase);
  return Ok();
}

Result<void> Keyring::Unlock(std::string_view passphrase) {
  std::lock_guard l(mu_);
  if (!locked_) return Error("agent: not locked");
  // The comparison runs in constant time so its duration does not reveal how much matched; a
  // prefix such as "secre" for "secret" still fails.
  if (!ConstantTimeEqual(passphrase, passphrase_)) return Error("agent: incorrect passphrase");
  locked_ = false;
  // The stored passphrase is erased once unlocked; the next Lock stores a new one.
  Wipe(passphrase_);
  return Ok();
}

}  // namespace kx::ssh
