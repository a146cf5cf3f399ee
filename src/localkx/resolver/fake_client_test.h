// A scripted platform client for resolution tests: answers per name, counts
// requests, and can hold a name's answer until released.
#pragma once

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "appdir/appdir.h"
#include "client/sdk/client.h"

namespace kx::localkx::testing {

// Tests script answers per name for single-name Resolve requests. Every other platform call except
// ConnectionInfo fails with "not scripted".
class FakePlatform final : public client::sdk::ProxyCommandClient {
 public:
  using Answer = std::function<Result<client::sdk::ResolveResult>()>;

  Duration ClientTimeout() const override { return std::chrono::seconds(300); }
  std::string ID() const override { return "https://platform.test/t/" + team; }

  Result<std::string> AccessRequest(const Context&, const std::string&, const std::string&, const std::string&,
                                    const std::string&, const std::vector<std::string>&) override {
    return Error("not scripted");
  }
  Result<std::string> AccessRequestForSecret(const Context&, const std::string&, const std::string&,
                                             const std::string&, const std::string&,
                                             const std::vector<std::string>&) override {
    return Error("not scripted");
  }
  Result<client::sdk::CreateMFAApprovalResponse> CreateMFAApproval(const Context&, const std::string&,
                                                                   const std::string&, const client::sdk::ServerID&,
                                                                   const std::vector<std::string>&) override {
    return Error("not scripted");
  }
  Result<void> WaitForMFAApproval(const Context&, const std::string&) override { return Error("not scripted"); }
  Result<client::sdk::ForwardTrustToken> ForwardTrustToken(const Context&,
                                                           const client::sdk::ForwardTrustTokenBody&) override {
    return Error("not scripted");
  }

  Result<client::sdk::ConnectionInfo> ConnectionInfo(const Context&,
                                                     const client::sdk::ConnectionInfoOptions& opts) override {
    std::lock_guard<std::mutex> l(mu);
    // Records the options of the last call; tests can set `connection` to an error to make this
    // call fail.
    sent = opts;
    return connection;
  }

  // Counts every requested name and wakes any waiter. A single held name then waits until it is
  // released or `ctx` is done. After that, only a single-name request gets its scripted answer;
  // anything else gets Unknown.
  Result<client::sdk::ResolveResult> Resolve(const Context& ctx, const std::vector<std::string>& names,
                                             bool withMethods) override {
    Answer a;
    {
      std::unique_lock<std::mutex> l(mu);
      for (const auto& n : names) {
        ++requests[n];
        if (withMethods) ++methodRequests[n];
      }
      cv.notify_all();
      if (names.size() == 1 && held.contains(names[0])) {
        l.unlock();
        // mu is released while registering, because the callback itself takes mu.
        DoneRegistration wake = ctx.OnDone([this] {
          std::lock_guard<std::mutex> g(mu);
          cv.notify_all();
        });
        l.lock();
        // A cancelled context also ends the wait; the request then goes on to give its answer as
        // usual.
        cv.wait(l, [&] { return !held.contains(names[0]) || ctx.Done(); });
        l.unlock();  // dropping `wake` may wait for the callback, which takes mu
        wake.Reset();
        l.lock();
      }
      // The answer is copied out, so the call below runs without mu and may call back into the
      // fake.
      if (names.size() == 1 && answers.contains(names[0])) a = answers[names[0]];
    }
    Result<client::sdk::ResolveResult> r = a ? a() : Result<client::sdk::ResolveResult>(Unknown(names));
    {
      std::lock_guard<std::mutex> l(mu);
      // Counted after the answer, so WaitFinished also sees calls that ended by cancellation.
      ++finished;
    }
    cv.notify_all();
    return r;
  }

  // Each name with no servers and no methods, cacheable for 300 seconds, which is what the
  // resolver turns into an IP or DNS-name target.
  static client::sdk::ResolveResult Unknown(const std::vector<std::string>& names) {
    client::sdk::ResolveResult r;
    for (const auto& n : names) r.results.push_back({n, {}, {}});
    r.cache = {true, 300};
    return r;
  }
  static client::sdk::Server MakeServer(std::string id, std::string hostname) {
    client::sdk::Server s;
    s.ID.id = std::move(id);
    s.Hostname = std::move(hostname);
    return s;
  }
  // One server for `name`, with `methods`, cacheable for `age` seconds.
  void Known(const std::string& name, const client::sdk::Server& s,
             std::vector<client::sdk::UserAccessMethod> methods = {}, bool cacheable = true, int64_t age = 300) {
    std::lock_guard<std::mutex> l(mu);
    // The lambda copies name, server and methods, so later edits by the test don't change it;
    // calling Known again replaces the earlier answer.
    answers[name] = [=]() -> Result<client::sdk::ResolveResult> {
      client::sdk::ResolveResult r;
      r.results.push_back({name, {s}, methods});
      r.cache = {cacheable, age};
      return r;
    };
  }
  void Release(const std::string& name) {
    {
      std::lock_guard<std::mutex> l(mu);
      held.erase(name);
    }
    // Waiters are woken after mu is released.
    cv.notify_all();
  }
  int Requests(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    return requests[name];
  }
  // Blocks until at least `n` Resolve calls have returned, in any order.
  void WaitFinished(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return finished >= n; });
  }

  std::string team = "acme";
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Answer> answers;
  // Only the presence of a key holds a name; the bool is never read.
  std::map<std::string, bool> held;
  std::map<std::string, int> requests, methodRequests;
  int finished = 0;
  Result<client::sdk::ConnectionInfo> connection = client::sdk::ConnectionInfo{};
  client::sdk::ConnectionInfoOptions sent;
};

// A fresh data directory carried in a context.
struct TempData {
  TempData() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kx-resolver-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl in place and creates the folder.
    dir = ::mkdtemp(tmpl.data());
    ctx = appdir::WithContext(Context::Background(), appdir::Appdir{.Data = dir});
  }
  ~TempData() {
    std::error_code ec;
    // Removes the whole folder and ignores any error, so teardown never throws.
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  Context ctx;
};

}  // namespace kx::localkx::testing
