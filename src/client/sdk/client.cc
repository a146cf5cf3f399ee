#include <fmt/format.h>

#include "cachedhttp/cachedhttp.h"
#include "client/sdk/backoff.h"
#include "client/sdk/remote_client.h"
#include "client/useragent/useragent.h"

namespace kx::client::sdk {

const Error ErrServerSyncNotImplemented = Error::Sentinel("/server_sync: 404, not implemented");

void setOperatingSystem(useragent::Builder* builder) {
  // The agent is the Windows x86-64 program: "w" + "a".
  if (builder) builder->SetAttribute("o", "wa");
}

Result<cachedhttp::Response> userAgentRoundTripper::RoundTrip(cachedhttp::Request& req) {
  if (opts_.UserAgentBuilder) req.header.Set("User-Agent", opts_.UserAgentBuilder->Build());
  return rt_->RoundTrip(req);
}

cachedhttp::ClientFactory NewHTTPClientFactory(const Options& opts) {
  cachedhttp::Options co;
  co.TLSInsecureSkipVerify = false;
  co.TLSUseBundledCAs = opts.TLSUseBundledCAs;
  co.ForwardProxy = opts.ForwardProxy;
  cachedhttp::ClientFactory inner = cachedhttp::New(co);
  setOperatingSystem(opts.UserAgentBuilder);
  return [inner, opts]() -> std::shared_ptr<const cachedhttp::Client> {
    std::shared_ptr<const cachedhttp::Client> held = inner();
    // A new outer layer per call; the held client is never changed, so only
    // one user-agent layer ever stands in front of its transport.
    auto rt = std::make_shared<userAgentRoundTripper>(held->Transport(), opts);
    return std::make_shared<const cachedhttp::Client>(rt, held->Timeout());
  };
}

remoteClient::remoteClient(cachedhttp::ClientFactory factory, std::shared_ptr<const TokenSource> ts,
                           std::string url, std::string team, Options opts, Clock& clock)
    : client_factory_(std::move(factory)),
      token_source_(std::move(ts)),
      url_(std::move(url)),
      team_name_(std::move(team)),
      opts_(std::move(opts)),
      clock_(clock) {}

Duration remoteClient::ClientTimeout() const {
  return opts_.ClientTimeout != Duration(0) ? opts_.ClientTimeout : DefaultClientTimeout;
}

std::string remoteClient::ID() const { return url_ + "/t/" + team_name_; }

void remoteClient::UpdateActiveTokenSource(std::shared_ptr<const TokenSource> source) {
  std::lock_guard<std::mutex> l(token_mu_);
  token_source_ = std::move(source);
}

std::shared_ptr<const TokenSource> remoteClient::tokenSource() const {
  std::lock_guard<std::mutex> l(token_mu_);
  return token_source_;
}

Result<TokenRecord> remoteClient::Token() const {
  auto ts = tokenSource();
  if (!ts) return Error("remoteClient: no token source");
  return ts->Token();
}

namespace {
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
