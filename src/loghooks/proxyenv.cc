#include "loghooks/proxyenv.h"

#include <cstdlib>

#include "base/urlmask.h"

namespace kx::loghooks {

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
    if (!val.empty()) fields.insert_or_assign(set.field, MaskURLPassword(val));
  }
  return fields;
}

}  // namespace kx::loghooks
