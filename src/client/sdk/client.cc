/*
 * Builds the platform API client from two factories: one makes plain HTTP clients that set a
 * User-Agent header on every request, and the other makes REST SDK (lmx) clients from the base URL
 * and options. remoteClient keeps both factories and a mutex-guarded token source. Its constructor
 * gives the lmx options an activeTokenSource, which reads whichever source is current when a
 * request is built. New, NewTeamClient and the two enrollment constructors all go through Make and
 * differ only in the team name and whether a token source is passed.
 */
#include <fmt/format.h>

#include "base/cause.h"
#include "cachedhttp/cachedhttp.h"
#include "client/lmx/client.h"
#include "rootbundle/rootbundle.h"
#include "client/sdk/backoff.h"
#include "client/sdk/remote_client.h"
#include "client/useragent/useragent.h"

namespace kx::client::sdk {

const Error ErrServerSyncNotImplemented = Error::Sentinel("/server_sync: 404, not implemented");

// Does nothing when no builder is set. Both factories call it, so the attribute is set again each
// time one of them is used.
void setOperatingSystem(useragent::Builder* builder) {
  // The agent is the Windows x86-64 program: "w" + "a".
  if (builder) builder->SetAttribute("o", "wa");
}

// The header is set on the request itself before the wrapped transport sees it, so the string is
// rebuilt from the builder for each request. With no builder, the request keeps whatever
// User-Agent it already had.
Result<cachedhttp::Response> userAgentRoundTripper::RoundTrip(cachedhttp::Request& req) {
  if (opts_.UserAgentBuilder) req.header.Set("User-Agent", opts_.UserAgentBuilder->Build());
  return rt_->RoundTrip(req);
}

cachedhttp::ClientFactory NewHTTPClientFactory(const Options& opts) {
  cachedhttp::Options co;
  // Verification is always on for these HTTP clients; opts.TLSInsecureSkipVerify only reaches the
  // lmx clients built in NewLMXClientFactory.
  co.TLSInsecureSkipVerify = false;
  co.TLSUseBundledCAs = opts.TLSUseBundledCAs;
  co.ForwardProxy = opts.ForwardProxy;
  // inner is created once and shared by every client the returned factory makes. opts is captured
  // as a copy, so later changes to the caller's Options are not seen, though the UserAgentBuilder
  // it points to still is.
  cachedhttp::ClientFactory inner = cachedhttp::New(co);
  setOperatingSystem(opts.UserAgentBuilder);
  return [inner, opts]() -> std::shared_ptr<const cachedhttp::Client> {
    std::shared_ptr<const cachedhttp::Client> held = inner();
    // A new outer layer per call; the held client is never changed, so only
    // one user-agent layer ever stands in front of its transport.
    auto rt = std::make_shared<userAgentRoundTripper>(held->Transport(), opts);
    // The wrapper keeps the held client's timeout; only the transport is replaced.
    return std::make_shared<const cachedhttp::Client>(rt, held->Timeout());
  };
}

// The returned factory parses and builds on every call, so a bad URL or a failed cert-pool load is
// reported as an error from the factory, not from this function.
LMXClientFactory NewLMXClientFactory(std::string current_url, Options opts,
                                     std::vector<lmx::ConfigOption> additional) {
  return [current_url = std::move(current_url), opts = std::move(opts),
          additional = std::move(additional)]() -> Result<std::unique_ptr<lmx::APIClient>> {
    setOperatingSystem(opts.UserAgentBuilder);
    auto u = cachedhttp::ParseURL(current_url);
    if (!u) return WithCause(Error(fmt::format("failed to parse current URL {}", current_url)), u.error());
    std::string host_port = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
    if (!u->port.empty()) host_port += ":" + u->port;
    std::vector<lmx::ConfigOption> options{lmx::WithHost(u->scheme + "://" + host_port),
                                           lmx::WithTrustedDomainOverride(u->host)};
    // The hook captures the builder pointer, so the agent string is built when each request is
    // made, not once here.
    if (useragent::Builder* b = opts.UserAgentBuilder) options.push_back(lmx::WithUserAgentHook([b] { return b->Build(); }));
    options.push_back(lmx::WithTLSInsecureSkipVerify(opts.TLSInsecureSkipVerify));
    options.push_back(lmx::WithEnableHTTPTrace(RequestDebugEnabled()));
    options.push_back(lmx::WithEnablePrintCurl(RequestDebugEnabled()));
    // The caller's options, such as the team and token options from the constructor, follow the
    // defaults in the list.
    options.insert(options.end(), additional.begin(), additional.end());
    if (opts.TLSUseBundledCAs) {
      // A failed load is an error. A load that yields a null pool adds no root-CA option at all.
      auto pool = rootbundle::SystemCertPool(true);
      if (!pool) return Error("failed to load system cert pool");
      if (*pool) options.push_back(lmx::WithTLSRootCAs(std::make_shared<const rootbundle::CertPool>(**pool)));
    }
    return lmx::NewAPIClient(options);
  };
}

// Each call returns a new lmx client from the stored factory.
Result<std::unique_ptr<lmx::APIClient>> remoteClient::lmxClient() const { return lmx_client_factory_(); }

namespace {

// The client's token source as the REST SDK asks for it: whichever source is
// current when a request is built.
class activeTokenSource final : public lmx::TokenSource {
 public:
  // rc_ is not owned. It points back at the remoteClient whose constructor made this source.
  explicit activeTokenSource(const remoteClient* rc) : rc_(rc) {}
  Result<lmx::OAuth2Token> Token() const override {
    // The source is looked up on every call, so requests built after UpdateActiveTokenSource use
    // the new source. Errors, including the no-source error from remoteClient::Token, are passed
    // through.
    KX_ASSIGN_OR_RETURN(TokenRecord t, rc_->Token());
    return lmx::OAuth2Token{std::move(t.AccessToken), std::move(t.TokenType)};
  }

 private:
  const remoteClient* rc_;
};

}  // namespace

remoteClient::remoteClient(cachedhttp::ClientFactory factory, std::shared_ptr<const TokenSource> ts,
                           std::string url, std::string team, Options opts, Clock& clock)
    : client_factory_(std::move(factory)),
      token_source_(std::move(ts)),
      url_(std::move(url)),
      team_name_(std::move(team)),
      opts_(std::move(opts)),
      clock_(clock) {
  std::vector<lmx::ConfigOption> additional;
  // The team option is added only for a non-empty team name.
  if (!team_name_.empty()) additional.push_back(lmx::WithTeam(team_name_));
  // The OAuth2 option is installed only when a source exists at construction. A client built with
  // a null source therefore gives its lmx clients no OAuth2 source, even if one is set later.
  if (token_source_) {
    auto source = std::make_shared<const activeTokenSource>(this);
    additional.push_back([source](lmx::Configuration& c) {
      c.OAuth2TokenSource = source;
      c.AuthorizationMode = std::string(lmx::kModeOAuth2TokenSource);
    });
  }
  // This must run after the member initializers, because url and opts have already been moved into
  // url_ and opts_ and are empty here.
  lmx_client_factory_ = NewLMXClientFactory(url_, opts_, std::move(additional));
}

Duration remoteClient::ClientTimeout() const {
  // Zero means unset. For example, ClientTimeout 0 gives DefaultClientTimeout, while 30 s stays 30
  // s.
  return opts_.ClientTimeout != Duration(0) ? opts_.ClientTimeout : DefaultClientTimeout;
}

std::string remoteClient::ID() const { return url_ + "/t/" + team_name_; }

void remoteClient::UpdateActiveTokenSource(std::shared_ptr<const TokenSource> source) {
  // The lock only covers the pointer swap. A caller that already copied the old shared_ptr through
  // tokenSource keeps using it until it is done.
  MutexLock l(token_mu_);
  token_source_ = std::move(source);
}

std::shared_ptr<const TokenSource> remoteClient::tokenSource() const {
  MutexLock l(token_mu_);
  return token_source_;
}

Result<TokenRecord> remoteClient::Token() const {
  auto ts = tokenSource();
  if (!ts) return Error("remoteClient: no token source");
  return ts->Token();
}

namespace {
// Each client gets its own HTTP client factory. No clock is passed, so the constructor's default
// applies; NewRemoteClientForTest passes one explicitly.
std::shared_ptr<remoteClient> Make(std::shared_ptr<const TokenSource> ts, std::string url, std::string team,
                                   Options opts) {
  auto factory = NewHTTPClientFactory(opts);
  return std::make_shared<remoteClient>(std::move(factory), std::move(ts), std::move(url), std::move(team),
                                        std::move(opts));
}
}  // namespace

std::shared_ptr<CompositeClient> New(std::shared_ptr<const TokenSource> token_source, std::string base_url,
                                     Options opts) {
  return Make(std::move(token_source), std::move(base_url), "", std::move(opts));
}

std::shared_ptr<TeamClient> NewTeamClient(std::shared_ptr<const TokenSource> token_source, std::string team_name,
                                          std::string base_url, Options opts) {
  return Make(std::move(token_source), std::move(base_url), std::move(team_name), std::move(opts));
}

std::shared_ptr<ServerEnrollmentClient> NewServerEnrollmentClient(std::string base_url, Options opts) {
  // With a null source, Token() fails and the lmx clients are given no OAuth2 source.
  return Make(nullptr, std::move(base_url), "", std::move(opts));
}

std::shared_ptr<DeviceEnrollmentClient> NewClientEnrollmentClient(std::string base_url, Options opts) {
  return Make(nullptr, std::move(base_url), "", std::move(opts));
}

std::shared_ptr<remoteClient> NewRemoteClientForTest(cachedhttp::ClientFactory factory,
                                                     std::shared_ptr<const TokenSource> ts, std::string url,
                                                     std::string team, Options opts, Clock& clock) {
  return std::make_shared<remoteClient>(std::move(factory), std::move(ts), std::move(url), std::move(team),
                                        std::move(opts), clock);
}

}  // namespace kx::client::sdk
