/*
 * Resolves typed bastion and destination names into platform targets in parallel.
 * BulkTargetResolutionWithResolver opens the per-client cache store, starts one task per name and
 * collects the answers into slots indexed by position. Each task calls resolveViaCache, which
 * tries the disk cache and falls back to a single-name platform Resolve. It writes back answers
 * the platform lets it keep for at least kCacheSeconds. A name the platform doesn't know becomes
 * an IP target if it parses as an address, else a DNS-name target, and
 * CalculateResolvedSSHAddresses later lines the results up with a connection's last hops to place
 * the typed user names.
 */
#include "localkx/resolver/resolver.h"

#include <arpa/inet.h>

#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/threads.h"
#include "lib/log/logger.h"
#include "localstore/resolver_cache.h"
#include "sshutils/settings.h"
#include "utils/utils.h"

namespace kx::localkx::resolver {
namespace {

namespace sdk = client::sdk;

const utils::ScopedDebugLogger& dbg() {
  // A function-local static, so the logger is built once, on first use.
  static const utils::ScopedDebugLogger l = utils::ConditionalDebugLogger("resolver");
  return l;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

// "March 7, 2023 14:05 UTC": the record's own zone.
std::string RegisteredText(const sdk::DateTime& t) {
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  // Shifting by the offset before gmtime_r makes the fields show the record's own wall-clock time,
  // and the zone is written as +HHMM or -HHMM: an offset of -330 gives m=330 and "-0530".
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
  // An IPv4 text is rewritten by inet_ntop into its canonical form.
  if (inet_pton(AF_INET, name.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET, buf, text, sizeof text));
  if (inet_pton(AF_INET6, name.c_str(), buf) != 1) return std::nullopt;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(buf, buf + 12, kMapped)) return std::string(inet_ntop(AF_INET, buf + 12, text, sizeof text));
  return std::string(inet_ntop(AF_INET6, buf, text, sizeof text));
}

std::string MethodsText(const std::vector<sdk::UserAccessMethod>& methods) {
  auto j = sdk::MarshalJSON(methods);
  // Used only for debug text; if marshalling fails, "{}" stands in.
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
    // The cache is keyed by host name alone, so "a@web" and "b@web" share an entry while each
    // keeps its own ParsedUsername.
    if (auto server = resolverCache_->GetServer(ctx, name); server) {
      dbg().Debugf("resolve({}, includeUserAccessMethods={}): cache hit", name, Bool(includeUserAccessMethods));
      ResolvedServer r;
      r.Server = *server;
      r.HasServer = true;
      r.HopTarget = sdk::TargetByServerID(server->ID.id);
      r.ParsedUsername = uh.username;
      // When methods are wanted but not cached, the whole name is resolved again remotely, server
      // included.
      if (!includeUserAccessMethods) return r;
      if (auto methods = resolverCache_->GetUserAccessMethods(ctx, server->ID); methods) {
        r.UserAccessMethods = *methods;
        return r;
      }
      dbg().Debugf("resolve({}): cache miss for user access methods", name);
    }
    dbg().Debugf("resolve({}): cache miss", name);
    KX_ASSIGN_OR_RETURN(ResolvedServer r, resolve(ctx, uh.username, name, includeUserAccessMethods));
    // Only a known server whose allowance covers the full cache time is stored: with max_age 60
    // nothing is written, and with 300 it is. Cache write failures are only logged, and the answer
    // is still returned.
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
    // One name per request; more or fewer than one result is an error.
    KX_ASSIGN_OR_RETURN(sdk::ResolveResult answer, client_->Resolve(ctx, {name}, includeUserAccessMethods));
    if (answer.results.size() != 1) {
      return Error(fmt::format("received {} results from the server, expecting exactly one", answer.results.size()));
    }
    sdk::ServerResolutionResult& res = answer.results[0];
    dbg().Debugf("resolve({}): remote resolve returned {} servers", name, res.Servers.size());
    // Two or more servers for one name fail with the multiple-matches error listing them all.
    if (res.Servers.size() > 1) return MakeMultipleMatchesError({res.Servers});
    ResolvedServer r;
    r.ParsedUsername = userName;
    // Unknown names carry the permission too, but resolveViaCache never stores them because
    // HasServer stays false.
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
      // TargetByIP can fail, and its error is returned as the result.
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

}  // namespace

std::string ErrMultipleMatches::Error() const {
  std::string out = "found multiple matches: ";
  for (const auto& s : Matches) {
    // Servers appear in the order the platform returned them, one indented line each.
    out += fmt::format("\n  {} ({}, Registered {})", s.ID.id, s.Hostname, RegisteredText(s.RegisteredAt));
  }
  return out;
}

kx::Error MakeMultipleMatchesError(ErrMultipleMatches e) {
  // The text is taken before `e` is moved into the payload.
  std::string text = e.Error();
  return kx::Error(std::move(text)).WithPayload(std::move(e));
}

Result<std::vector<ResolvedServer>> BulkTargetResolutionWithResolver(
    const Context& ctx, std::shared_ptr<client::sdk::ProxyCommandClient> client, const std::string& dest,
    const std::vector<std::string>& via) {
  KX_ASSIGN_OR_RETURN(std::shared_ptr<localstore::ResolverCache> cache,
                      localstore::NewResolverStore(ctx, client->ID(), std::chrono::seconds(kCacheSeconds)));
  resolver r(client, cache);
  std::vector<std::string> targets = via;
  targets.push_back(dest);
  for (size_t i = 0; i < targets.size(); ++i) {
    log::WithFields({{"target_i", static_cast<int64_t>(i)}, {"target", targets[i]}})
        .Info(fmt::format("target[{}]", i));
  }
  struct Answers {
    Mutex mu;
    CondVar cv;
    std::vector<ResolvedServer> results KX_GUARDED_BY(mu);
    size_t answered KX_GUARDED_BY(mu) = 0;
    std::optional<Error> first_err KX_GUARDED_BY(mu);
  } a;
  {
    MutexLock l(a.mu);
    // Sized up front so each task writes only its own slot, which keeps the input order whatever
    // order the tasks finish in.
    a.results.resize(targets.size());
  }
  {
    // Every look-up ends before this scope does, so they may borrow the
    // answers and the resolver; the first error cancels the rest.
    ThreadGroup tasks(ctx);
    for (size_t i = 0; i < targets.size(); ++i) {
      // Only the destination asks for access methods; a bastion typed exactly like the destination
      // asks for them too.
      tasks.Go([&a, &r, &target = targets[i], i, withMethods = targets[i] == dest](const Context& tctx) {
        auto res = r.resolveViaCache(tctx, target, withMethods);
        MutexLock l(a.mu);
        if (res) {
          a.results[i] = std::move(*res);
        } else if (!a.first_err) {
          // Only the first error is kept, and later ones are dropped.
          a.first_err = res.error();
        }
        ++a.answered;
        a.cv.SignalAll();
      });
    }
    bool failed = false;
    {
      MutexLock l(a.mu);
      a.cv.Wait(a.mu, [&] {
        a.mu.AssertHeld();
        // Wakes on the first error, or once every task has answered.
        return a.first_err.has_value() || a.answered == targets.size();
      });
      failed = a.first_err.has_value();
    }
    if (failed) tasks.Cancel();
  }
  MutexLock l(a.mu);
  // An error wins even when some slots were filled.
  if (a.first_err) return *a.first_err;
  return std::move(a.results);
}

Result<void> CalculateResolvedSSHAddresses(client::sdk::ConnectionInfo& info,
                                           const std::vector<ResolvedServer>& resolved) {
  const auto hops = static_cast<int64_t>(info.Hops.size());
  const auto names = static_cast<int64_t>(resolved.size());
  for (int64_t n = 0; n < hops; ++n) {
    auto* hop = std::get_if<sdk::SSHConnectionHop>(&info.Hops[n].Details);
    if (info.Hops[n].Type != "ssh" || !hop) continue;
    // Resolved names line up with the last hops: with 3 hops and 2 names, hop 0 gets k=-1 and no
    // user, and hops 1 and 2 get names 0 and 1. Non-SSH hops are skipped but still take their
    // index.
    int64_t k = n + names - hops;
    const std::string user = k >= 0 && k < names ? resolved[k].ParsedUsername : std::string();
    if (hop->CredentialKey.empty()) {
      // A hop without a credential gets "user@" in front of its address; an empty user leaves the
      // hop as it was.
      if (!user.empty()) hop->Address = user + "@" + hop->Address;
      continue;
    }
    auto cred = info.GetSSHConnectionCred(hop->CredentialKey);
    // A key that isn't among the connection's credentials fails the whole call, even when there is
    // no user to write.
    if (!cred) {
      return cred.error().Embed(fmt::format("hop {} referenced credential {} that isn't in creds: {}", hop->Address,
                                            hop->CredentialKey, cred.error().Message()));
    }
    if (user.empty()) continue;
    cred->SSHUserName = user;
    sdk::SetUsername(cred->Details, user);
    // The credential is stored back under its key; the edits to the fetched credential count only
    // once this call succeeds.
    if (auto s = info.SetSSHConnectionCred(hop->CredentialKey, *cred); !s) {
      return s.error().Embed(fmt::format("hop {} referenced credential {} that failed to serialize: {}",
                                         hop->Address, hop->CredentialKey, s.error().Message()));
    }
  }
  return Ok();
}

}  // namespace kx::localkx::resolver
