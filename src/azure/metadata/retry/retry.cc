/*
 * Client::Get sends a GET with the client's headers through the given HttpClient or the default
 * one, up to MaxAttempts times. A 200 returns the body and a 404 an empty optional at once. A
 * transport error or other status is logged and retried after a wait starting at InitialBackoff
 * and doubling up to MaxBackoff.
 */
#include "azure/metadata/retry/retry.h"

#include "base/errorf.h"
#include "base/text.h"
#include "lib/log/logger.h"
#include "utils/metadata/metaclient.h"

namespace kx::azure::metadata::retry {

Result<std::optional<std::string>> Client::Get(const Context& ctx, const std::string& url) const {
  utils::metadata::HttpClient& hc = http ? *http : utils::metadata::DefaultClient();
  utils::metadata::HttpRequest req;
  req.url = url;
  req.headers = Header;
  Duration backoff = InitialBackoff;
  for (int attempt = 1; attempt <= MaxAttempts; ++attempt) {
    log::WithFields({{"url", url}, {"attempt", attempt}}).Debug("fetching");
    auto r = hc.Do(ctx, req);
    if (!r) {
      log::WithFields({{"url", url}, {"attempt", attempt}, {"error", r.error()}}).Debug("failed to fetch:");
    } else if (r->status == 404) {
      return std::optional<std::string>();
    } else if (r->status == 200) {
      return std::optional<std::string>(std::move(r->body));
    } else {
      log::WithFields({{"url", url}, {"attempt", attempt}, {"status_code", r->status},
                       {"status", fmt::format("{} {}", r->status, utils::metadata::StatusText(r->status))}})
          .Debug("failed to fetch:");
    }
    // The wait follows the last attempt too: 10ms initial, 20ms max and three attempts wait 10,
    // 20, 20ms before the timeout error. With MaxAttempts 0 no request is sent.
    if (ctx.WaitFor(backoff)) return kErrCanceled;
    backoff = std::min(backoff * 2, MaxBackoff);
  }
  return Errorf("timed out while fetching {}", Quote(url));
}

}  // namespace kx::azure::metadata::retry
