// Server sync: the poll for this server's objects, and the account event
// loop instructions that ride on its answer.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cachedhttp/http.h"
#include "client/sdk/errors.h"
#include "client/sdk/json_types.h"
#include "client/sdk/log.h"
#include "client/sdk/remote_client.h"

namespace kx::client::sdk {

namespace {

// The range excludes space, control characters and DEL; the listed separators are excluded on top
// of that.
bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The count is treated as nanoseconds and turned into fractional seconds for the log.
double Seconds(Duration d) { return double(d.count()) / 1e9; }

}  // namespace

// Parameters after the first ';' are dropped, the rest is trimmed, and it must be token/token; the
// result is lowercased. For example, " Application/JSON; charset=utf-8" gives "application/json".
// "text/" and "/json" fail, and so does a second slash, because only the first slash is exempt
// from the token check.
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

// A POST goes to /server_sync, and the body streams through sink. The first chunk checks the media
// type, after which JSON documents go to DocumentSink or are held up to kMaxBody, and patches are
// held up to kMaxPatchSize. A 404 means not implemented. The next-poll and account event loop
// headers must parse even when the body failed, so pacing survives. The body is only handed over
// on a full success that is not a 204.
ServerSyncResult remoteClient::ServerSync(const Context& ctx, const ServerSyncOptions& opts) {
  ServerSyncResult out;
  ServerSyncResponse result;
  std::optional<std::string> media;  // known from the first piece of the body
  // This collects the body unless DocumentSink takes the document chunks.
  std::string held;
  // The answer's media type decides, before any byte is kept, where the body goes.
  auto checkMedia = [&](const cachedhttp::Response& head) -> Result<void> {
    std::string content_type = head.header.Get("Content-Type");
    const std::string rid = head.header.Get("Request-Id");
    auto m = ParseMediaType(content_type);
    if (!m) {
      Log(LogLevel::kError, "Failed to parse Content-Type Header",
          {{"resp.ContentType", content_type}, {"err", m.error().Message()},
           {"statusCode", std::to_string(head.StatusCode)}, {"resp.RequestId", rid}});
      return m.error();
    }
    // Only a full JSON document or a patch is accepted; any other type fails before a byte is
    // kept.
    if (*m != "application/json" && *m != "application/kxt-patch-v1") {
      Error err("Unknown content-type for server sync: " + *m);
      Log(LogLevel::kError, "ServerSync: Failed to handle Content-Type Header",
          {{"resp.ContentType", content_type}, {"err", err.Message()}, {"statusCode", std::to_string(head.StatusCode)},
           {"resp.RequestId", rid}});
      return err;
    }
    media = *m;
    // The sync hash is read from the head here, so DocumentSink can be passed it with every chunk.
    result.SyncHash = head.header.Get("Kestrix-Sync-Hash");
    return Ok();
  };
  // Set only once a first chunk arrived. It tells a failure before any body apart from one during
  // the body.
  std::optional<cachedhttp::Header> head;
  auto sink = [&](const cachedhttp::Response& resp_head, std::string_view chunk) -> Result<void> {
    if (!media) {
      head = resp_head.header;
      KX_TRY(checkMedia(resp_head));
    }
    const bool document = *media == "application/json";
    // With DocumentSink, document chunks are not held, and no size limit is applied here.
    if (document && opts.DocumentSink) return opts.DocumentSink(result.SyncHash, chunk);
    const size_t limit = document ? cachedhttp::kMaxBody : kMaxPatchSize;
    // The limit is checked before appending, so held never grows beyond it; a chunk that would
    // cross it fails the whole call.
    if (held.size() + chunk.size() > limit) {
      return cachedhttp::kErrBodyTooLarge.Wrap(
          fmt::format("{} over the {} limit", document ? "document" : "patch", cachedhttp::SizeText(limit)));
    }
    held.append(chunk);
    return Ok();
  };
  // The Accept header lists both body types that checkMedia will take.
  CallResult r = send(ctx, {.method = "POST",
                            .path = "/server_sync",
                            .body = wire::Encode(opts),
                            .accept = "application/json, application/kxt-patch-v1",
                            .retry = false,
                            .sink = sink});
  if (!r.status) {
    // A 404 is reported as not implemented even if a body had started.
    if (r.code == 404) {
      out.status = ErrServerSyncNotImplemented;
      return out;
    }
    if (!head) {
      out.status = WithRequestContext(r.status.error());
      return out;
    }
    // A success answer whose body failed: its head still paces the next poll.
    r.header = *head;
  }
  const cachedhttp::Header& header = r.header;

  auto next = convertToDuration(header.Get("Kestrix-Sync-Next"));
  if (!next) {
    // On a success, a bad next-poll header is the error. After a body failure, the original
    // failure is reported instead.
    out.status = r.status ? next.error() : WithRequestContext(r.status.error());
    return out;
  }
  std::string interval_text = header.Get("X-Account-Event-Loop-Interval");
  auto interval = convertToDuration(interval_text);
  if (!interval) {
    out.status = interval.error().Wrap(
        fmt::format("failed to convert X-Account-Event-Loop-Interval header \"{}\" to a duration", interval_text));
    return out;
  }
  std::string manage = header.Get("X-Ruvo-Account-Management");
  Log(LogLevel::kDebug, "Account Event Loop: read headers from server sync response",
      {{"accountEventLoopInterval", fmt::format("{}", Seconds(*interval))},
       {"serverSyncSeconds", fmt::format("{}", Seconds(*next))},
       {"manageServerAccounts", manage}});
  out.account_event_loop = AccountEventLoopHeaders{*interval, manage};
  out.next = *next;
  // The body failure is returned only now, after next and the account event loop fields are filled
  // in.
  if (!r.status) {
    out.status = WithRequestContext(r.status.error());
    return out;
  }
  // A 204 leaves response empty while still giving next and the account event loop values.
  if (r.code == 204) return out;

  // When sink never ran, the head's Content-Type is still checked. A 200 with an empty body and
  // type application/json passes with an empty RawServerObjects.
  if (!media) {
    // No body arrived: the head alone says what it was.
    cachedhttp::Response bare;
    bare.StatusCode = r.code;
    bare.header = header;
    if (auto st = checkMedia(bare); !st) {
      out.status = st.error();
      return out;
    }
  }
  if (*media == "application/json") {
    result.Document = true;
    // When DocumentSink consumed the document, held is empty and RawServerObjects is left unset.
    if (!opts.DocumentSink) result.RawServerObjects = std::move(held);
  } else {
    result.Patch = std::move(held);
  }
  out.response = std::move(result);
  return out;
}

}  // namespace kx::client::sdk
