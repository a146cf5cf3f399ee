// Typed endpoint calls over remoteClient::send. Internal to the package;
// only .cc files include it (it brings in the JSON library).
#pragma once

#include <nlohmann/json.hpp>

#include "client/sdk/json_types.h"
#include "client/sdk/remote_client.h"

namespace kx::client::sdk {

// Decodes a success answer into `out`, which must outlive the call.
template <typename T>
Decoder Into(T& out) {
  return [&out](const nlohmann::json& j) -> Result<void> {
    if constexpr (std::is_same_v<decltype(wire::Decode(j, out)), void>) {
      wire::Decode(j, out);
      return Ok();
    } else {
      return wire::Decode(j, out);
    }
  };
}

// One call whose success answer decodes into a new T; the answer's header
// fields go to `header` when given.
template <typename T>
Result<T> Fetch(remoteClient& rc, const Context& ctx, const Call& call, cachedhttp::Header* header = nullptr) {
  T out{};
  Decoder d = Into(out);
  CallResult r = rc.send(ctx, call, &d);
  KX_TRY(r.status);
  if (header) *header = std::move(r.header);
  return out;
}

}  // namespace kx::client::sdk
