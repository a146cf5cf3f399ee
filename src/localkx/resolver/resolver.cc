#include "localkx/resolver/resolver.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "lib/log/logger.h"
#include "localstore/resolver_cache.h"
#include "sshutils/settings.h"
#include "utils/utils.h"

namespace kx::localkx::resolver {
namespace {

namespace sdk = client::sdk;

const utils::ScopedDebugLogger& dbg() {
  static const utils::ScopedDebugLogger l = utils::ConditionalDebugLogger("resolver");
  return l;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

// "March 7, 2023 14:05 UTC": the record's own zone.
std::string RegisteredText(const sdk::DateTime& t) {
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  auto local = t.time + std::chrono::minutes(t.offset_minutes);
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::floor<std::chrono::seconds>(local)));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string zone = "UTC";
  if (t.offset_minutes != 0) {
    int m = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
    zone = fmt::format("{}{:02}{:02}", t.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return fmt::format("{} {}, {} {:02}:{:02} {}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, zone);
}

// The canonical text of an IP address (an IPv4-mapped IPv6 address as its
// IPv4 form), or none.
std::optional<std::string> CanonicalIP(const std::string& name) {
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, name.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET, buf, text, sizeof text));
  if (inet_pton(AF_INET6, name.c_str(), buf) != 1) return std::nullopt;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(buf, buf + 12, kMapped)) return std::string(inet_ntop(AF_INET, buf + 12, text, sizeof text));
  return std::string(inet_ntop(AF_INET6, buf, text, sizeof text));
}

std::string MethodsText(const std::vector<sdk::UserAccessMethod>& methods) {
  auto j = sdk::MarshalJSON(methods);
  return "[]sdk.UserAccessMethod" + (j ? *j : std::string("{}"));
}

class resolver {
 public:
  resolver(std::shared_ptr<sdk::ProxyCommandClient> client, std::shared_ptr<localstore::ResolverCache> cache)
      : client_(std::move(client)), resolverCache_(std::move(cache)) {}

  Result<ResolvedServer> resolveViaCache(const Context& ctx, const std::string& input,
                                         bool includeUserAccessMethods) {
    sshutils::UserHost uh = sshutils::SplitUserHost(input);
    const std::string& name = uh.hostname;
    if (auto server = resolverCache_->GetServer(ctx, name); server) {
      dbg().Debugf("resolve({}, includeUserAccessMethods={}): cache hit", name, Bool(includeUserAccessMethods));
      ResolvedServer r;
      r.Server = *server;
      r.HasServer = true;
      r.HopTarget = sdk::TargetByServerID(server->ID.id);
      r.ParsedUsername = uh.username;
      if (!includeUserAccessMethods) return r;
      if (auto methods = resolverCache_->GetUserAccessMethods(ctx, server->ID); methods) {
        r.UserAccessMethods = *methods;
        return r;
      }
      dbg().Debugf("resolve({}): cache miss for user access methods", name);
    }
    dbg().Debugf("resolve({}): cache miss", name);
    KX_ASSIGN_OR_RETURN(ResolvedServer r, resolve(ctx, uh.username, name, includeUserAccessMethods));
    if (r.HasServer && r.Cacheable && r.MaxCacheTimeSeconds >= kCacheSeconds) {
      dbg().Debugf("resolve({}): updating cache entry for server {}", name, r.Server.ID.id);
      if (auto s = resolverCache_->SetServer(ctx, name, r.Server); !s) {
        log::WithField("error", s.error()).Warn("Failed to Set resolved server into cache");
      }
      if (includeUserAccessMethods) {
        if (auto s = resolverCache_->SetUserAccessMethods(ctx, r.Server.ID, r.UserAccessMethods); !s) {
          log::WithField("error", s.error()).Warn("Failed to set user access method into cache");
        }
      }
    }
    return r;
  }

  Result<ResolvedServer> resolve(const Context& ctx, const std::string& userName, const std::string& name,
                                 bool includeUserAccessMethods) {
    dbg().Debugf("resolve({}): attempting remote resolve, includeUserAccessMethods={}", name,
                 Bool(includeUserAccessMethods));
    KX_ASSIGN_OR_RETURN(sdk::ResolveResult answer, client_->Resolve(ctx, {name}, includeUserAccessMethods));
    if (answer.results.size() != 1) {
      return Error(fmt::format("received {} results from the server, expecting exactly one", answer.results.size()));
    }
    sdk::ServerResolutionResult& res = answer.results[0];
    dbg().Debugf("resolve({}): remote resolve returned {} servers", name, res.Servers.size());
    if (res.Servers.size() > 1) return MakeMultipleMatchesError({res.Servers});
    ResolvedServer r;
    r.ParsedUsername = userName;
    r.Cacheable = answer.cache.cacheable;
    r.MaxCacheTimeSeconds = answer.cache.max_age;
    if (res.Servers.size() == 1) {
      r.Server = res.Servers[0];
      r.HasServer = true;
      r.HopTarget = sdk::TargetByServerID(r.Server.ID.id);
      if (includeUserAccessMethods) {
        dbg().Debugf("resolve results UserAccessMethods: {}", MethodsText(res.UserAccessMethods));
        r.UserAccessMethods = res.UserAccessMethods;
      }
      return r;
    }
    if (auto ip = CanonicalIP(name)) {
      dbg().Debugf("resolve({}): not found in platform, treating as an IP address", name);
      KX_ASSIGN_OR_RETURN(r.HopTarget, sdk::TargetByIP(*ip));
    } else {
      dbg().Debugf("resolve({}): no remote servers for hostname - proceeding with original name", name);
      r.HopTarget = sdk::TargetByDNSName(name);
    }
    return r;
  }

 private:
  std::shared_ptr<sdk::ProxyCommandClient> client_;
  std::shared_ptr<localstore::ResolverCache> resolverCache_;
};

// One resolution: the result slots and the queue, owned jointly by the call
// and its tasks so a task that ends after an early return writes into memory
// that is still there.
struct Batch {
  explicit Batch(size_t n) : results(n) {}
  std::vector<ResolvedServer> results;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<Error>> posts;  // room for every task: a post never waits
  std::atomic<size_t> running{0};

  void Post(std::optional<Error> err) {
    {
      std::lock_guard<std::mutex> l(mu);
      posts.push_back(std::move(err));
    }
    cv.notify_one();
  }
  std::optional<Error> Take() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return !posts.empty(); });
    auto e = std::move(posts.front());
    posts.pop_front();
    return e;
  }
};

// Tasks left running by an early return: joined once they ended (at the
// next early return) or, at the latest, when the process exits.
class Stragglers {
 public:
  ~Stragglers() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [b, threads] : left_) {
      for (auto& t : threads) t.join();
    }
  }
  void Add(std::shared_ptr<Batch> batch, std::vector<std::thread> threads) {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto it = left_.begin(); it != left_.end();) {
        if (it->first->running.load() == 0) {
          for (auto& t : it->second) done.push_back(std::move(t));
          it = left_.erase(it);
        } else {
          ++it;
        }
      }
      left_.emplace_back(std::move(batch), std::move(threads));
    }
    for (auto& t : done) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::shared_ptr<Batch>, std::vector<std::thread>>> left_;
};

Stragglers& LeftRunning() {
  static Stragglers s;
  return s;
}

}  // namespace

std::string ErrMultipleMatches::Error() const {
  std::string out = "found multiple matches: ";
  for (const auto& s : Matches) {
    out += fmt::format("\n  {} ({}, Registered {})", s.ID.id, s.Hostname, RegisteredText(s.RegisteredAt));
  }
  return out;
}

kx::Error MakeMultipleMatchesError(ErrMultipleMatches e) {
  std::string text = e.Error();
  return kx::Error(std::move(text)).WithPayload(std::move(e));
}

Result<std::vector<ResolvedServer>> BulkTargetResolutionWithResolver(
    const Context& ctx, std::shared_ptr<client::sdk::ProxyCommandClient> client, const std::string& dest,
    const std::vector<std::string>& via) {
  KX_ASSIGN_OR_RETURN(std::shared_ptr<localstore::ResolverCache> cache,
                      localstore::NewResolverStore(ctx, client->ID(), std::chrono::seconds(kCacheSeconds)));
  auto r = std::make_shared<resolver>(client, cache);
  std::vector<std::string> targets = via;
  targets.push_back(dest);
  for (size_t i = 0; i < targets.size(); ++i) {
    log::WithFields({{"target_i", static_cast<int64_t>(i)}, {"target", targets[i]}})
        .Info(fmt::format("target[{}]", i));
  }
  auto batch = std::make_shared<Batch>(targets.size());
  batch->running = targets.size();
  std::vector<std::thread> tasks;
  tasks.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    tasks.emplace_back([ctx, r, batch, i, target = targets[i], withMethods = targets[i] == dest] {
      auto res = r->resolveViaCache(ctx, target, withMethods);
      std::optional<Error> err;
      if (res) {
        batch->results[i] = std::move(*res);
      } else {
        err = res.error();
      }
      batch->running.fetch_sub(1);
      batch->Post(std::move(err));
    });
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    if (std::optional<Error> err = batch->Take()) {
      LeftRunning().Add(batch, std::move(tasks));
      return *err;
    }
  }
  for (auto& t : tasks) t.join();
  return std::move(batch->results);
}

Result<void> CalculateResolvedSSHAddresses(client::sdk::ConnectionInfo& info,
                                           const std::vector<ResolvedServer>& resolved) {
  const auto hops = static_cast<int64_t>(info.Hops.size());
  const auto names = static_cast<int64_t>(resolved.size());
  for (int64_t n = 0; n < hops; ++n) {
    auto* hop = std::get_if<sdk::SSHConnectionHop>(&info.Hops[n].Details);
    if (info.Hops[n].Type != "ssh" || !hop) continue;
    int64_t k = n + names - hops;
    const std::string user = k >= 0 && k < names ? resolved[k].ParsedUsername : std::string();
    if (hop->CredentialKey.empty()) {
      if (!user.empty()) hop->Address = user + "@" + hop->Address;
      continue;
    }
    auto cred = info.GetSSHConnectionCred(hop->CredentialKey);
    if (!cred) {
      return cred.error().Embed(fmt::format("hop {} referenced credential {} that isn't in creds: {}", hop->Address,
                                            hop->CredentialKey, cred.error().Message()));
    }
    if (user.empty()) continue;
    cred->SSHUserName = user;
    sdk::SetUsername(cred->Details, user);
    if (auto s = info.SetSSHConnectionCred(hop->CredentialKey, *cred); !s) {
      return s.error().Embed(fmt::format("hop {} referenced credential {} that failed to serialize: {}",
                                         hop->Address, hop->CredentialKey, s.error().Message()));
    }
  }
  return Ok();
}

}  // namespace kx::localkx::resolver
