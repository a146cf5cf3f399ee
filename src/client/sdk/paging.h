// The next-page links of one listing, followed only where they are safe: a
// listing's requests carry the client's token, so a link may not lead it to
// another origin, round in a loop or go on without end.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "cachedhttp/http.h"

namespace kx::client::sdk {

// Every refused next link; the text says which rule it broke.
extern const Error kErrNextPageRefused;  // "next page refused"

// The most pages one listing reads, the first included.
inline constexpr int kMaxListPages = 1000;

// One listing's walk; not safe for concurrent use.
class NextPages {
 public:
  // `first_url`: where the listing's first request went.
  explicit NextPages(std::string first_url);

  // The next page's URL from a page's answer (its Link header's "next"), or
  // none when the listing ends (no link, or one ending with "?"). Refused
  // (kErrNextPageRefused) when the link's scheme, host or port differ from
  // the first request's, it carries user information, it was followed
  // before, or it would make the listing longer than kMaxListPages.
  Result<std::optional<std::string>> Next(const cachedhttp::Header& header);

 private:
  std::string first_url_;
  std::set<std::string> seen_;
  int pages_ = 1;
};

}  // namespace kx::client::sdk
