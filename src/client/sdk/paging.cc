/*
 * Checks each next-page link of a listing before it is followed. A link must share the first
 * request's scheme, host and port, carry no user information, be new to the walk and keep the
 * listing within kMaxListPages. NextPages records every URL it returns in seen_, so one instance
 * serves exactly one listing.
 */
#include "client/sdk/paging.h"

#include <fmt/format.h>

#include "base/urlmask.h"
#include "cachedhttp/url.h"
#include "client/sdk/remote_client.h"

namespace kx::client::sdk {

const Error kErrNextPageRefused = Error::Sentinel("next page refused");

namespace {

std::string Origin(const cachedhttp::URLParts& u) {
  // Hosts containing ':' (IPv6 literals) get their brackets back, and the port comes from
  // EffectivePort, so links compare by scheme, bracketed host and port as one string.
  std::string host = u.host.find(':') == std::string::npos ? u.host : "[" + u.host + "]";
  return fmt::format("{}://{}:{}", u.scheme, host, u.EffectivePort());
}

Error Refused(std::string_view why) { return kErrNextPageRefused.Embed(fmt::format("next page refused: {}", why)); }

}  // namespace

NextPages::NextPages(std::string first_url) : first_url_(std::move(first_url)) { seen_.insert(first_url_); }

Result<std::optional<std::string>> NextPages::Next(const cachedhttp::Header& header) {
  cachedhttp::Response head;
  head.header = header;
  std::string next = pageValues(head).NextPage;
  if (next.empty() || next.back() == '?') return std::optional<std::string>();
  const std::string shown = MaskURLPassword(next);
  auto first = cachedhttp::ParseURL(first_url_);
  if (!first) return Refused(fmt::format("the listing's own address is unknown: {}", first.error().Message()));
  auto link = cachedhttp::ParseURL(next);
  if (!link) return Refused(link.error().Message());
  if (Origin(*link) != Origin(*first)) {
    return Refused(fmt::format("the link {} leaves the listing's origin {}", shown, Origin(*first)));
  }
  if (!link->user.empty() || link->has_password) {
    return Refused(fmt::format("the link {} carries user information", shown));
  }
  if (!seen_.insert(next).second) return Refused(fmt::format("the link {} was followed before", shown));
  // pages_ counts pages already read, the first included, so once 1000 pages are read the next
  // link is refused.
  if (pages_ >= kMaxListPages) return Refused(fmt::format("the listing goes on past {} pages", kMaxListPages));
  ++pages_;
  return std::optional<std::string>(std::move(next));
}

}  // namespace kx::client::sdk
