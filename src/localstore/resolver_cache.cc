/*
 * Provides the two resolver caches behind NewResolverStore. One keeps nothing; the other stores
 * server records and access method lists as JSON text in a disk cache, with entries keyed by kind
 * and name. Reads log every failure except a plain miss and still return it, so callers treat any
 * error as a miss. The factory picks the no-op cache from the environment before touching the
 * disk.
 */
#include "localstore/resolver_cache.h"

#include <cstdlib>

#include <fmt/format.h>

#include "appdir/appdir.h"
#include "lib/log/logger.h"
#include "localstore/dcache/dcache.h"

namespace kx::localstore {

namespace {

namespace sdk = client::sdk;

// Every read misses with dcache::ErrNotFound and every write succeeds without storing anything, so
// callers always fall back to asking the platform.
class noopCache final : public ResolverCache {
 public:
  Result<sdk::Server> GetServer(const Context&, const std::string&) override { return dcache::ErrNotFound; }
  Result<std::vector<sdk::UserAccessMethod>> GetUserAccessMethods(const Context&, const sdk::ServerID&) override {
    return dcache::ErrNotFound;
  }
  Result<void> SetServer(const Context&, const std::string&, const sdk::Server&) override { return {}; }
  Result<void> SetUserAccessMethods(const Context&, const sdk::ServerID&,
                                    const std::vector<sdk::UserAccessMethod>&) override {
    return {};
  }
};

class defaultResolverCache final : public ResolverCache {
 public:
  explicit defaultResolverCache(std::shared_ptr<dcache::Cache> c) : cache_(std::move(c)) {}

  Result<sdk::Server> GetServer(const Context& ctx, const std::string& name) override {
    // A server entry's name is "type=Server," plus the target name, so "web1" is kept as
    // "type=Server,web1". The distinct prefixes keep servers and access method lists apart even
    // when a name equals a server id.
    KX_ASSIGN_OR_RETURN(std::string bytes, Read(ctx, "type=Server," + name, "name", name));
    auto s = sdk::UnmarshalServer(bytes);
    // A record that does not parse is logged and its error returned, so the caller treats it as a
    // miss.
    if (!s) {
      log::WithFields({{"error", s.error().Message()}, {"name", name}})
          .Error("Failed to parse server from resolver cache");
    }
    return s;
  }

  Result<std::vector<sdk::UserAccessMethod>> GetUserAccessMethods(const Context& ctx,
                                                                  const sdk::ServerID& id) override {
    KX_ASSIGN_OR_RETURN(std::string bytes, Read(ctx, "type=UserAccessMethods," + id.id, "server_id", id.id));
    auto m = sdk::UnmarshalUserAccessMethods(bytes);
    if (!m) {
      log::WithFields({{"error", m.error().Message()}, {"server_id", id.id}})
          .Error("Failed to parse user access methods from resolver cache");
    }
    return m;
  }

  Result<void> SetServer(const Context& ctx, const std::string& name, const sdk::Server& server) override {
    return cache_->Set(ctx, "type=Server," + name, sdk::MarshalJSON(server));
  }

  Result<void> SetUserAccessMethods(const Context& ctx, const sdk::ServerID& id,
                                    const std::vector<sdk::UserAccessMethod>& methods) override {
    auto text = sdk::MarshalJSON(methods);
    // A marshal failure is logged and returned before the cache is touched, so no entry is
    // written.
    if (!text) {
      log::WithField("error", text.error().Message()).Error("Failed to marshal user access methods");
      return text.error();
    }
    return cache_->Set(ctx, "type=UserAccessMethods," + id.id, *text);
  }

 private:
  Result<std::string> Read(const Context& ctx, const std::string& entry, const char* field,
                           const std::string& value) {
    auto got = cache_->Get(ctx, entry);
    // A plain miss is expected and not logged. Other errors are logged under the given field name,
    // and either way the result is returned unchanged.
    if (!got && !got.error().Is(dcache::ErrNotFound)) {
      log::WithFields({{"error", got.error().Message()}, {field, value}}).Error("Failed to read from resolver cache");
    }
    return got;
  }

  std::shared_ptr<dcache::Cache> cache_;
};

}  // namespace

Result<std::shared_ptr<ResolverCache>> NewResolverStore(const Context& ctx, const std::string& id,
                                                        Duration expire_after) {
  // getenv returns non-null for a variable that is set but empty, so this check needs no value.
  // The disk cache is then never opened.
  if (std::getenv("KXT_SKIP_RESOLVE_CACHE") != nullptr) return std::shared_ptr<ResolverCache>(std::make_shared<noopCache>());
  dcache::Options opts;
  // Each id gets its own folder under the data folder, named by dcache's encoding of the id.
  opts.Path = appdir::FromContext(ctx).Data + "/resolver_cache/" + dcache::encodeEntryName(id);
  opts.Expires = expire_after;
  KX_ASSIGN_OR_RETURN(std::shared_ptr<dcache::Cache> c, dcache::New(ctx, std::move(opts)));
  return std::shared_ptr<ResolverCache>(std::make_shared<defaultResolverCache>(std::move(c)));
}

}  // namespace kx::localstore
