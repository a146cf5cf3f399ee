// Channel proxies of the bridge: each passes data, extended data, requests
// with their replies, end-of-file and close between the channel the bridge
// opened (the client channel) and the one it accepted (the server channel),
// reporting to the traffic observer before it acts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "lib/log/logger.h"
#include "lib/ssh/agent.h"
#include "lib/ssh/conn.h"
#include "localkx/proxycommand/observer.h"
#include "utils/copier.h"

namespace kx::localkx::proxycommand {

using RequestQueue = ssh::Queue<ssh::RequestPtr>;

// A one-shot signal: `fire` ends `ctx`.
struct Signal {
  Context ctx;
  CancelFunc fire;
  static Signal Make();
};

// Blocks until one of `ctxs` has ended; returns its index.
size_t WaitAny(std::initializer_list<Context> ctxs);

// True for a proxy result that counts as a normal end (none or end of file).
bool NormalEnd(const std::optional<Error>& err);

// The V2 proxy, on the relay copier: data both ways with half-close, stderr
// from the client channel only, requests both ways. Data is not reported.
class proxiedChannel {
 public:
  // Returns the channel's first error (end of file counts as a normal end).
  std::optional<Error> Run();
  // Forwards one request to `channel` and answers the requester.
  void sendRequest(ssh::Channel& channel, const ssh::RequestPtr& req);

  std::shared_ptr<utils::Copier> copier;
  int64_t chanId = 0;
  ssh::ChannelPtr clientChannel;
  RequestQueue* clientReq = nullptr;
  ssh::ChannelPtr serverChannel;
  RequestQueue* serverReq = nullptr;
  utils::WaitGroup reqWaitGroup;
  Context reqCtx;
  CancelFunc reqCancel;
  RequestObserverPtr requestObserver;

 private:
  void serviceRequests(RequestQueue& from, ssh::Channel& to);
  // Copies the client channel's standard error until it ends; then fires `done`.
  std::thread copyStderr(const Signal& done);
  std::optional<Error> closeAndDrain(std::optional<Error> err);
  void close();
  void record(const Error& err);
  void releaseLatch();

  friend std::unique_ptr<proxiedChannel> newProxiedChannel(int64_t, const Context&, ssh::ChannelPtr, RequestQueue*,
                                                            ssh::ChannelPtr, RequestQueue*, const std::string&,
                                                            RequestObserverPtr);
  Context bridgeCtx_;
};

std::unique_ptr<proxiedChannel> newProxiedChannel(int64_t id, const Context& ctx, ssh::ChannelPtr clientChannel,
                                                  RequestQueue* clientReq, ssh::ChannelPtr serverChannel,
                                                  RequestQueue* serverReq, const std::string& chanType,
                                                  RequestObserverPtr observer);
// A proxy without channels that only forwards requests, reported as channel 0.
std::unique_ptr<proxiedChannel> newProxiedRequester(const Context& ctx, RequestObserverPtr observer);

enum direction : int { directionClientServer = 0, directionServerClient = 1 };

// One direction of the V3 proxy.
class proxyDirection {
 public:
  proxyDirection(const Context& ctx, direction dir, std::string chanType, int64_t id, ssh::ChannelPtr sourceChan,
                 RequestQueue* sourceReq, ssh::ChannelPtr destChan, RequestQueue* destReq,
                 RequestObserverPtr requestObserver);
  // Runs this direction until its source has ended; then closes the destination.
  void Proxy();
  std::optional<Error> getError();
  void saveError(const Error& err);

 private:
  void proxyReqs(const std::optional<Signal>& reqSeenExitStatus);
  // True when the source's data ended (no error).
  bool proxyIO(const char* name, Stream& dst, Stream& src, const Signal* notify);
  void closingInOrder(const std::optional<Signal>& reqSeenExitStatus, const Signal& ioDone, const Signal& stderrDone,
                      const std::atomic<bool>& dataEnded);
  void sendRequest(const ssh::RequestPtr& req);

  Context ctx_;
  int64_t chanId_;
  direction direction_;
  std::string chanType_;
  log::Entry Log;
  Mutex errMtx_;
  std::vector<Error> errors_ KX_GUARDED_BY(errMtx_);  // every saved error, in order
  RequestObserverPtr requestObserver_;
  ssh::ChannelPtr sourceChan_;
  RequestQueue* sourceReq_;
  ssh::ChannelPtr destChan_;
  RequestQueue* destReq_;
};

// The V3 proxy: one proxyDirection each way, each with its own request
// forwarding, data and stderr copies and ordered close.
struct proxy2 {
  int64_t id = 0;
  std::string chanType;
  Context ctx;
  RequestObserverPtr requestObserver;
  ssh::ChannelPtr clientChannel;
  RequestQueue* clientReq = nullptr;
  ssh::ChannelPtr serverChannel;
  RequestQueue* serverReq = nullptr;

  std::optional<Error> Run();
};

// Serves an agent channel the target opened from the bridge's agent.
class bridgeAgent {
 public:
  std::optional<Error> Run();

  int64_t id = 0;
  Context ctx;
  CancelFunc cfunc;
  std::shared_ptr<ssh::Agent> agent;
  std::optional<Error> err;
  ssh::ChannelPtr channel;
  RequestQueue* reqs = nullptr;
  RequestObserverPtr requestObserver;

 private:
  void handleRequests();
  void serveAgent();
};

std::unique_ptr<bridgeAgent> newBridgeAgent(int64_t id, const Context& ctx, ssh::ChannelPtr agentChannel,
                                            RequestQueue* agentReqs, std::shared_ptr<ssh::Agent> sshAgent,
                                            RequestObserverPtr requestObserver);

}  // namespace kx::localkx::proxycommand
