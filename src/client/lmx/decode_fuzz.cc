// Platform answers are outside input: decoding and writing back must fail
// cleanly or succeed, never crash. (Written forms need not decode again: an
// empty required enum is written as "" and then fails its check.)
#include <cstdint>
#include <string_view>

#include "client/lmx/models.h"

namespace {

template <typename M>
void Check(std::string_view data) {
  M m;
  if (!m.UnmarshalJSON(data)) return;
  auto out = m.MarshalJSON();
  if (!out) return;
  M again;
  if (again.UnmarshalJSON(*out)) (void)again.MarshalJSON();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace kx::client::lmx;
  Check<ListServersResponse>(in);
  Check<ResolveResourceNamesResponse>(in);
  Check<GetVaultJWKSResponse>(in);
  Check<ListTopLevelSecretFoldersForProject403Response>(in);
  Check<ListTopLevelSecretFoldersForTeam200Response>(in);
  Check<SecurityPolicy>(in);
  Check<TeamUserAttribute>(in);
  Check<GatewaySetupToken>(in);
  Check<User>(in);
  Check<Project>(in);
  return 0;
}
