// The external listener's front door. gRPC accepts without bound and holds a
// silent connection for its whole handshake, so the child accepts itself and
// hands a connection to gRPC only once the client has sent its first bytes:
// a silent connection costs a descriptor and a few bytes here, never a TLS
// state, and is closed after `quiet` or, when `maxWaiting` are waiting, to
// make room for a newer one (the oldest goes first, so a real client, which
// speaks at once, is never the one dropped). At most `maxHandshakes`
// connections are handed over within one `handshake` period, gRPC's own
// deadline for the handshake; the rest wait their turn here.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/threads.h"
#include "base/unique_fd.h"

namespace kx::localkx::broker {

struct GateOptions {
  size_t maxWaiting = 4096;
  Duration quiet = std::chrono::seconds(5);
  size_t maxHandshakes = 256;
  Duration handshake = std::chrono::seconds(5);
};

struct GateCounts {
  size_t waiting = 0;  // accepted, not handed over
  size_t handshaking = 0;  // handed over within the last handshake period
  uint64_t accepted = 0, handed = 0, dropped = 0;
};

class Gate {
 public:
  // Binds and listens on `address` ("host:port"; an empty host is every local
  // address).
  static Result<std::unique_ptr<Gate>> Listen(const std::string& address, GateOptions opts);
  ~Gate();  // Close()

  int port() const { return port_; }
  int fd() const { return listener_.get(); }

  // Serves on a thread of its own until Close: `hand` takes each connection
  // (a non-blocking socket it then owns).
  void Start(std::function<void(int fd)> hand);
  // Stops accepting, closes the listening socket and every waiting
  // connection; returns when the thread has ended. Safe from any thread.
  void Close();

  GateCounts Counts();

 private:
  struct Waiting {
    UniqueFd fd;
    std::chrono::steady_clock::time_point since;
    bool spoke = false;
  };

  Gate(UniqueFd listener, UniqueFd epoll, UniqueFd wake, int port, GateOptions opts);
  void serve();
  void acceptAll(std::chrono::steady_clock::time_point now);
  void dropOldest();
  void handReady(std::chrono::steady_clock::time_point now);
  void expire(std::chrono::steady_clock::time_point now);
  int nextTimeoutMs(std::chrono::steady_clock::time_point now);

  UniqueFd listener_, epoll_, wake_;
  int port_;
  GateOptions opts_;
  std::function<void(int)> hand_;
  ThreadGroup thread_;
  // Only the gate's thread touches these, in the order they came.
  uint64_t nextId_ = 0;
  std::map<uint64_t, Waiting> waiting_;  // by id: the oldest first
  std::deque<uint64_t> ready_;  // spoke and wait for a handshake slot
  std::deque<std::chrono::steady_clock::time_point> handedAt_;
  bool listening_ = true;  // false while out of descriptors
  std::chrono::steady_clock::time_point pausedAt_;
  std::once_flag closed_;
  Mutex mu_;
  GateCounts counts_ KX_GUARDED_BY(mu_);
};

}  // namespace kx::localkx::broker
