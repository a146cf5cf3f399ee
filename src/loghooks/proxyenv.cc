#include "loghooks/proxyenv.h"

#include <cstdlib>

namespace kx::loghooks {

std::string MaskProxyPassword(std::string_view url) {
  // Proxy values may come with or without a scheme.
  size_t start = 0;
  if (size_t s = url.find("://"); s != std::string_view::npos) start = s + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += userinfo.substr(0, colon);
  out += ":xxxxx";
  out += url.substr(start + at);
  return out;
}

namespace {
struct EnvSet {
  const char* field;
  const char* names[2];
};
constexpr EnvSet kProxyEnv[] = {
    {"env_http_proxy", {"HTTP_PROXY", "http_proxy"}},
    {"env_https_proxy", {"HTTPS_PROXY", "https_proxy"}},
    {"env_no_proxy", {"NO_PROXY", "no_proxy"}},
};
}  // namespace

log::Fields& WithProxyEnv(log::Fields& fields) {
  for (const EnvSet& set : kProxyEnv) {
    std::string val;
    for (const char* name : set.names) {
      const char* v = std::getenv(name);
      if (v && *v) {
        val = v;
        break;
      }
    }
    if (!val.empty()) fields.insert_or_assign(set.field, MaskProxyPassword(val));
  }
  return fields;
}

}  // namespace kx::loghooks
