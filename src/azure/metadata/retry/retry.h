// A GET that retries with a doubling back-off, for the Azure wire server.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"

namespace kx::utils::metadata {
class HttpClient;
}

namespace kx::azure::metadata::retry {

struct Client {
  Duration InitialBackoff{};
  Duration MaxBackoff{};
  int MaxAttempts = 0;
  std::vector<std::pair<std::string, std::string>> Header;  // names sent as written
  utils::metadata::HttpClient* http = nullptr;             // null: the process's default client

  // The body on 200; nothing (and no error) on 404.
  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& url) const;
  template <typename... Args>
  Result<std::optional<std::string>> Getf(const Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    return Get(ctx, fmt::format(f, std::forward<Args>(args)...));
  }
};

}  // namespace kx::azure::metadata::retry
