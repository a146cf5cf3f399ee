// The bottom transport layer, over libcurl: HTTP/1.1, a shared pool of
// kept-alive connections, the factory's fixed time-outs and proxy choice.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cachedhttp/cachedhttp.h"
#include "cachedhttp/http.h"

namespace kx::cachedhttp {

struct TransportConfig {
  ProxyFunc proxy;                     // may be empty: always direct
  std::string tunnel_user_agent;       // User-Agent of proxy CONNECT requests
  bool insecure_skip_verify = false;
  std::optional<std::string> ca_pem;   // trusted roots; none = the platform's store
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // Cookies set by servers are kept for this transport's life and sent back.
  bool cookies = false;
  // Redirects followed (0: none); Authorization never goes to another host.
  int max_redirects = 0;
  bool http2 = false;  // offered over TLS, else HTTP/1.1
};

std::shared_ptr<RoundTripper> NewCurlTransport(TransportConfig config);

}  // namespace kx::cachedhttp
