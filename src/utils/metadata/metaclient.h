// The HTTP clients of the cloud metadata readers. `MetaClient` never uses a
// proxy and gives up quickly (2 s to connect, 2 s for the response header after
// the request is written), because every device gather asks three clouds.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kx::utils::metadata {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as written
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // "Not Found"
  std::map<std::string, std::string, CaseLess> headers;
  std::string body;
};

// Safe for concurrent use.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure is an error; any HTTP status is a response.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

struct HttpClientOptions {
  bool use_environment_proxy = false;
  Duration connect_timeout = std::chrono::seconds(2);
  Duration response_header_timeout = std::chrono::seconds(2);  // 0: none
};

std::unique_ptr<HttpClient> NewHttpClient(HttpClientOptions opts);

// The shared metadata client: no proxy, 2 s connect, 2 s response header.
HttpClient& MetaClient();
// The process's default client: proxies from the environment, 30 s connect, no other limit.
HttpClient& DefaultClient();

// The standard reason text of a status ("Not Found").
std::string StatusText(int status);

}  // namespace kx::utils::metadata
