// A stand-in for the server broker's RDP tunnel service: TLS with its own
// certificate (which the client pins), a session whose password is sealed to
// the client's certificate (or none), a fixed RDP server thumbprint, and a
// relay of every tunnel to one TCP target. It records what the client sent,
// so tests can check that only a tunnel's first chunk names the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace kx::testing {

struct StandinBrokerOptions {
  std::string certificate;  // PEM, presented to clients
  std::string private_key;  // PEM
  std::string chain_extra;  // PEM appended to the presented chain (a chain of two)
  std::string target;       // host:port every tunnel is relayed to
  std::string fingerprint;  // bytes GetRDPServerCert answers
  std::string password;     // sealed to the client certificate
  bool empty_password = false;  // answer EMPTY instead
  int password_type = -1;       // >= 0: answer this type number as is
  std::string session_id = "sess-1";
  std::string domain;
};

struct TunnelRecord {
  std::string first_session_id;  // what the first chunk carried
  int later_with_session_id = 0; // later chunks that named a session
  int64_t bytes_up = 0;
};

class StandinBroker {
 public:
  static Result<std::unique_ptr<StandinBroker>> Start(StandinBrokerOptions opts, const std::string& host = "127.0.0.1",
                                                      uint16_t port = 0);
  ~StandinBroker();
  uint16_t port() const { return port_; }
  std::vector<TunnelRecord> Tunnels() const;
  std::vector<bool> PasswordLogins() const;  // per CreateSession
  std::string LastUserAgent() const;
  void Shutdown();

  struct Impl;

 private:
  StandinBroker() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace kx::testing
