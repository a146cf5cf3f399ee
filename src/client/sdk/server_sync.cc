// Server sync: the poll for this server's objects, and the account event
// loop instructions that ride on its answer.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account_event_loop_controller/account_event_loop_controller.h"
#include "base/text.h"
#include "cachedhttp/http.h"
#include "client/sdk/json_types.h"
#include "client/sdk/log.h"
#include "client/sdk/remote_client.h"
#include "client/sdk/server_objects.h"

namespace kx::client::sdk {

namespace {

bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

double Seconds(Duration d) { return double(d.count()) / 1e9; }

}  // namespace

Result<std::string> ParseMediaType(const std::string& header) {
  std::string t = header.substr(0, header.find(';'));
  while (!t.empty() && isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
  while (!t.empty() && isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  if (t.empty()) return Error("mime: no media type");
  auto slash = t.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == t.size()) return Error("mime: expected slash after first token");
  for (size_t i = 0; i < t.size(); ++i) {
    if (i != slash && !IsTokenChar(t[i])) return Error("mime: unexpected content after media subtype");
  }
  for (char& c : t) c = char(tolower(static_cast<unsigned char>(c)));
  return t;
}

Result<remoteRequest> remoteClient::serverSyncRequest(const ServerSyncOptions& opts) {
  KX_ASSIGN_OR_RETURN(remoteRequest req, relativeRequest("POST", "/server_sync", wire::Encode(opts)));
  req.req.header.Set("Accept", "application/json, application/kxt-patch-v1");
  return req;
}

ServerSyncResult remoteClient::ServerSync(const Context& ctx, const ServerSyncOptions& opts) {
  ServerSyncResult out;
  auto req = serverSyncRequest(opts);
  if (!req) {
    out.status = req.error();
    return out;
  }
  doResult r = do_(ctx, *req);
  if (!r.status) {
    out.status = (r.resp && r.resp->StatusCode == 404) ? ErrServerSyncNotImplemented : r.status.error();
    return out;
  }
  const cachedhttp::Response& resp = *r.resp;
  const std::string rid = resp.header.Get("Request-Id");

  auto next = convertToDuration(resp.header.Get("Kestrix-Sync-Next"));
  if (!next) {
    out.status = next.error();
    return out;
  }
  std::string interval_text = resp.header.Get("X-Account-Event-Loop-Interval");
  auto interval = convertToDuration(interval_text);
  if (!interval) {
    out.status = interval.error().Wrap(
        fmt::format("failed to convert X-Account-Event-Loop-Interval header \"{}\" to a duration", interval_text));
    return out;
  }
  std::string manage = resp.header.Get("X-Ruvo-Account-Management");
  Log(LogLevel::kDebug, "Account Event Loop: read headers from server sync response",
      {{"accountEventLoopInterval", fmt::format("{}", Seconds(*interval))},
       {"serverSyncSeconds", fmt::format("{}", Seconds(*next))},
       {"manageServerAccounts", manage}});
  if (!manage.empty()) {
    auto on = ParseBool(manage);
    auto* ctl = opts.AccountEventLoopController;
    if (!on) {
      Log(LogLevel::kError,
          "ServerSync: failed to parse server account management header, not managing server account password policy",
          {{"err", fmt::format("parsing \"{}\" as a boolean: invalid syntax", manage)}});
    } else if (*on && ctl) {
      int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(*interval).count();
      Log(LogLevel::kDebug, fmt::format("setting a new ticker with interval {} seconds", secs));
      ctl->SetAccountEventLoopTicker(*interval);
      if (!ctl->IsRunning()) ctl->StartAccountEventLoop();
    } else if (!*on && ctl) {
      if (ctl->IsRunning()) ctl->StopAccountEventLoop();
    }
  }
  out.next = *next;
  if (resp.StatusCode == 204) return out;

  std::string content_type = resp.header.Get("Content-Type");
  auto media = ParseMediaType(content_type);
  if (!media) {
    Log(LogLevel::kError, "Failed to parse Content-Type Header",
        {{"resp.ContentType", content_type}, {"err", media.error().Message()},
         {"statusCode", std::to_string(resp.StatusCode)}, {"resp.RequestId", rid}});
    out.status = media.error();
    return out;
  }
  ServerSyncResponse result;
  result.SyncHash = resp.header.Get("Kestrix-Sync-Hash");
  if (*media == "application/json") {
    auto objects = std::make_shared<sdk::ServerObjects>();
    std::function<Status(const nlohmann::json&)> decode = [&](const nlohmann::json& j) -> Status {
      KX_ASSIGN_OR_RETURN(*objects, ServerObjects::FromJSON(j));
      return Ok();
    };
    if (auto st = parseJsonResponse(req->req, resp, decode); !st) {
      out.status = st.error();
      return out;
    }
    result.RawServerObjects = resp.body;
    result.ServerObjects = std::move(objects);
    out.response = std::move(result);
    return out;
  }
  if (*media == "application/kxt-patch-v1") {
    result.Patch = resp.body;
    out.response = std::move(result);
    return out;
  }
  Error err("Unknown content-type for server sync: " + *media);
  Log(LogLevel::kError, "ServerSync: Failed to handle Content-Type Header",
      {{"resp.ContentType", content_type}, {"err", err.Message()}, {"statusCode", std::to_string(resp.StatusCode)},
       {"resp.RequestId", rid}});
  out.status = err;
  return out;
}

}  // namespace kx::client::sdk
