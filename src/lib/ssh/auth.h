// User authentication (RFC 4252, RFC 4256): client methods and the client and
// server handshakes that produce an authenticated Conn.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "lib/ssh/conn.h"
#include "lib/ssh/keys.h"
#include "lib/ssh/transport.h"

namespace kx::ssh {

extern const Error kErrAuthFailed;  // "ssh: unable to authenticate"

struct Question {
  std::string prompt;
  bool echo = false;
};
// Answers one keyboard-interactive round (name, instruction, questions).
using KeyboardInteractiveFunc = std::function<Result<std::vector<std::string>>(
    const std::string& name, const std::string& instruction, const std::vector<Question>& questions)>;

namespace internal {
class ClientAuth;
}

// One client authentication method.
class AuthMethod {
 public:
  enum class Outcome { kSuccess, kFailure, kPartial };
  virtual ~AuthMethod() = default;
  virtual std::string Name() const = 0;
  virtual Result<Outcome> Run(internal::ClientAuth& a) = 0;
};
using AuthMethodPtr = std::shared_ptr<AuthMethod>;

// Signers are fetched when the method runs, so keys may live in an agent or
// behind a passphrase prompt.
AuthMethodPtr PublicKeysAuth(std::function<Result<std::vector<std::shared_ptr<Signer>>>()> signers);
AuthMethodPtr PublicKeysAuth(std::vector<std::shared_ptr<Signer>> signers);
AuthMethodPtr PasswordAuth(std::function<Result<std::string>()> password);
AuthMethodPtr KeyboardInteractiveAuth(KeyboardInteractiveFunc answer);
// Runs `m` again while the server refuses it, at most `max_tries` times in
// all; zero or less places no limit.
AuthMethodPtr RetryableAuth(AuthMethodPtr m, int max_tries);

struct ClientConfig {
  std::string user;
  std::vector<AuthMethodPtr> auth;  // tried in order while the server allows them
  HostKeyCallback host_key_callback;  // required
  std::function<void(const std::string& message)> banner_callback;
  std::string version = "SSH-2.0-kx_ssh";
  Algorithms algorithms;
  uint64_t rekey_bytes = 1ull << 30;
  Duration rekey_interval = std::chrono::hours(1);
  Clock* clock = nullptr;
};

// Runs the handshake and authentication over `stream`; the context bounds
// both. On failure the stream is closed.
Result<std::shared_ptr<Conn>> ClientHandshake(const Context& ctx, StreamPtr stream, ClientConfig cfg);

// Server side. An auth callback returns a permissions text (kept in
// ConnInfo::permissions) or an error that refuses the attempt.
using KeyboardInteractiveChallenge = KeyboardInteractiveFunc;
struct ServerConfig {
  std::vector<std::shared_ptr<Signer>> host_keys;
  std::function<Result<std::string>(const std::string& user, const PublicKey& key)> public_key_callback;
  std::function<Result<std::string>(const std::string& user, const std::string& password)> password_callback;
  std::function<Result<std::string>(const std::string& user, const KeyboardInteractiveChallenge& challenge)>
      keyboard_interactive_callback;
  bool no_client_auth = false;
  std::string banner;  // sent before the first authentication answer
  int max_auth_tries = 6;
  std::string version = "SSH-2.0-kx_ssh";
  Algorithms algorithms;
  uint64_t rekey_bytes = 1ull << 30;
  Duration rekey_interval = std::chrono::hours(1);
  Clock* clock = nullptr;
};

Result<std::shared_ptr<Conn>> ServerHandshake(const Context& ctx, StreamPtr stream, ServerConfig cfg);

namespace internal {

// What a client method sees of the authentication exchange.
class ClientAuth {
 public:
  ClientAuth(Transport& t, const ClientConfig& cfg) : t_(t), cfg_(cfg) {}
  // Reads the next answer, passing banners to the callback.
  Result<std::string> Read();
  Result<void> Send(std::string p) { return t_.WritePacket(std::move(p)); }
  // The USERAUTH_REQUEST prefix for `method`.
  Writer Begin(std::string_view method) const;
  // Parses a failure message: the methods that may continue, partial success.
  Result<AuthMethod::Outcome> Failure(std::string_view p);
  const std::string& User() const { return cfg_.user; }
  const std::string& SessionId() const { return t_.SessionId(); }
  std::vector<std::string> ServerSigAlgs() const { return t_.ServerSigAlgs(); }
  std::vector<std::string> allowed;  // the server's last list of methods that can continue

 private:
  Transport& t_;
  const ClientConfig& cfg_;
};

}  // namespace internal

}  // namespace kx::ssh
