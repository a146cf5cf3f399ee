// Enrollment and token endpoints.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/random.h"
#include "client/sdk/backoff.h"
#include "client/sdk/call.h"
#include "client/sdk/json_types.h"
#include "client/sdk/log.h"
#include "client/sdk/remote_client.h"
#include "client/sdk/timefmt.h"

namespace kx::client::sdk {
namespace {

// Polls at once, then after each back-off delay. A stop ends the wait at
// once with the context's error rather than sleeping on.
template <typename R>
Result<void> WaitFor(const Context& ctx, R& record, RetryBackOff& backoff, Clock& clock) {
  // Each pass refreshes the record from the server first, so an already completed enrollment
  // returns without any sleep.
  for (;;) {
    KX_TRY(record.Refresh(ctx));
    // completed is updated by Refresh, which decodes the poll answer back into the same record.
    if (record.completed) return Ok();
    KX_TRY(clock.Sleep(ctx, backoff.NextBackOff()));
  }
}

}  // namespace

Result<void> EnrollServer::Refresh(const Context& ctx) {
  // A record only has a client after the create call attaches one, so a default-constructed or
  // separately built record fails here instead of dereferencing null.
  if (!client) return Error("enrollment record has no client");
  return client->enrollServerRefresh(ctx, *this);
}

Result<std::string> EnrollServer::Token(const Context& ctx) {
  if (!client) return Error("enrollment record has no client");
  return client->enrollServerToken(ctx, *this);
}

Result<void> EnrollServer::WaitForCompleted(const Context& ctx) {
  if (!client) return Error("enrollment record has no client");
  // Any other ServerEnrollmentClient implementation has no clock accessor, so it waits on the
  // system clock.
  auto* rc = dynamic_cast<remoteClient*>(client.get());
  Clock& clock = rc ? rc->clock() : SystemClock();
  // Server enrollment polls slowly: 5 s initial back-off growing up to a 600 s cap.
  auto backoff = xbackoff::Profile(std::chrono::seconds(5), std::chrono::seconds(600), clock, GlobalRand());
  return WaitFor(ctx, *this, *backoff, clock);
}

Result<void> EnrollDevice::Refresh(const Context& ctx) {
  if (!client) return Error("enrollment record has no client");
  return client->enrollDeviceRefresh(ctx, *this);
}

Result<BearerTokenResp> EnrollDevice::Token(const Context& ctx) {
  if (!client) return Error("enrollment record has no client");
  return client->enrollDeviceToken(ctx, *this);
}

Result<void> EnrollDevice::WaitForCompleted(const Context& ctx) {
  if (!client) return Error("enrollment record has no client");
  auto* rc = dynamic_cast<remoteClient*>(client.get());
  Clock& clock = rc ? rc->clock() : SystemClock();
  // Device enrollment polls faster: 500 ms initial back-off, capped at 10 s.
  auto backoff = xbackoff::Profile(std::chrono::milliseconds(500), std::chrono::seconds(10), clock, GlobalRand());
  return WaitFor(ctx, *this, *backoff, clock);
}

Result<sdk::EnrollServer> remoteClient::EnrollServer(const Context& ctx, const EnrollServerOptions& opts) {
  KX_ASSIGN_OR_RETURN(std::string body, wire::Encode(opts));
  KX_ASSIGN_OR_RETURN(auto es, Fetch<sdk::EnrollServer>(*this, ctx, {.method = "POST", .path = "/server_enrollment", .body = body}));
  // The decoded record has only its wire fields; attaching this client lets Refresh, Token and
  // WaitForCompleted call back into it. shared_from_this requires the client to be owned by a
  // shared_ptr.
  es.client = std::static_pointer_cast<ServerEnrollmentClient>(shared_from_this());
  return es;
}

Result<void> remoteClient::enrollServerRefresh(const Context& ctx, sdk::EnrollServer& es) {
  // Decodes the poll answer into the caller's record in place, overwriting id, urls and completed.
  Decoder d = Into(es);
  // The URL comes from the server's answer as a full URL, hence absolute instead of a path under
  // the base URL.
  return send(ctx, {.method = "GET", .path = es.url, .absolute = true}, &d).status;
}

Result<std::string> remoteClient::enrollServerToken(const Context& ctx, const sdk::EnrollServer& es) {
  // secret_answer is set on each call here whose answer carries a bearer token.
  KX_ASSIGN_OR_RETURN(auto tok, Fetch<BearerTokenResp>(*this, ctx, {.method = "POST", .path = es.token_url,
                                                                     .absolute = true, .secret_answer = true}));
  return tok.bearer_token;
}

Result<sdk::EnrollDevice> remoteClient::EnrollDevice(const Context& ctx, const EnrollDeviceOptions& opts) {
  KX_ASSIGN_OR_RETURN(std::string body, wire::Encode(opts));
  KX_ASSIGN_OR_RETURN(auto ed, Fetch<sdk::EnrollDevice>(*this, ctx, {.method = "POST", .path = "/client_enrollment", .body = body}));
  ed.client = std::static_pointer_cast<DeviceEnrollmentClient>(shared_from_this());
  return ed;
}

Result<void> remoteClient::enrollDeviceRefresh(const Context& ctx, sdk::EnrollDevice& ed) {
  Decoder d = Into(ed);
  return send(ctx, {.method = "GET", .path = ed.url, .absolute = true}, &d).status;
}

Result<BearerTokenResp> remoteClient::enrollDeviceToken(const Context& ctx, const sdk::EnrollDevice& ed) {
  // Asks for disconnected-mode credentials only when the client was built with DisconnectedMode.
  std::string body = DumpJSON(nlohmann::json{{"include_dm_credentials", opts_.DisconnectedMode}});
  return Fetch<BearerTokenResp>(*this, ctx,
                                {.method = "POST", .path = ed.token_url, .body = body, .absolute = true, .secret_answer = true});
}

Result<BearerTokenResp> remoteClient::EnrollDeviceWithToken(const Context& ctx, const EnrollDeviceTokenOptions& opts) {
  KX_ASSIGN_OR_RETURN(std::string body, wire::Encode(opts));
  return Fetch<BearerTokenResp>(*this, ctx, {.method = "POST", .path = "/unbound_client_enrollment", .body = body,
                                             .secret_answer = true});
}

Result<std::pair<std::string, RefreshTime>> remoteClient::RefreshServerToken(const Context& ctx,
                                                                             const RefreshServerTokenOptions& opts) {
  // Empty info becomes null, and invalid JSON fails before any request is sent.
  KX_ASSIGN_OR_RETURN(wire::ojson info, wire::Raw(opts.info));
  std::string token;
  SystemTime refresh_by{};
  // Missing or null keys leave the token empty and refresh_by at the zero time rather than
  // failing.
  Decoder d = [&](const nlohmann::json& j) -> Result<void> {
    if (!j.is_object()) return Error("json: cannot decode a non-object into the refresh answer");
    if (auto it = j.find("bearer_token"); it != j.end() && !it->is_null()) token = it->get<std::string>();
    if (auto it = j.find("refresh_by"); it != j.end() && !it->is_null()) {
      KX_ASSIGN_OR_RETURN(refresh_by, wire::DecodeTime(*it));
    }
    return Ok();
  };
  // retry is turned off for this call, so the send pipeline makes a single attempt.
  CallResult r = send(ctx, {.method = "POST", .path = "/refresh_server_token", .body = DumpJSON(info),
                            .secret_answer = true, .retry = false}, &d);
  KX_TRY(r.status);
  RefreshTime rt;
  rt.RefreshBy = refresh_by;
  std::string date = r.header.Get("Date");
  // A missing Date header is turned into an error so that it takes the same fallback path as an
  // unparsable one.
  auto server_time = date.empty() ? Result<SystemTime>(Error("missing Date header")) : kx::ParseHTTPDate(date);
  if (server_time) {
    rt.ServerTime = *server_time;
  } else {
    // The platform issued the token: keep it, and take our own clock instead.
    Log(LogLevel::kWarning, "refresh server token: unusable Date header, using local time",
        {{"err", server_time.error().Message()}, {"date", date}});
    // Using local time here means the fallback value is the client clock's Now, which the test
    // compares against the fake clock.
    rt.ServerTime = clock_.Now();
  }
  return std::make_pair(std::move(token), rt);
}

Result<std::string> remoteClient::RefreshClientToken(const Context& ctx, const RefreshClientTokenOptions& opts) {
  KX_ASSIGN_OR_RETURN(wire::ojson info, wire::Raw(opts.info));
  KX_ASSIGN_OR_RETURN(auto tok, Fetch<BearerTokenResp>(*this, ctx, {.method = "POST", .path = "/refresh_client_token",
                                                                     .body = DumpJSON(info), .secret_answer = true}));
  return tok.bearer_token;
}

}  // namespace kx::client::sdk
