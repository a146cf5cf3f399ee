// The on-demand user state record: when one on-demand user's access ends,
// stored under the user's key as the binary form of odstore.UserState.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kx::svc::odstore {

// The local-store bucket that holds one record per on-demand user, and nothing else.
inline constexpr std::string_view kBucket = "OnDemandStatus";

// The stored form of a fresh record: Id `id`, ExpiresAt `expires_at` (written
// even at the Unix epoch). Fails when `id` is not valid UTF-8.
Result<std::string> EncodeUserState(std::string_view id, SystemTime expires_at);

// The moment a stored value records: nullopt for an empty value (no moment
// recorded), the Unix epoch for a record without ExpiresAt. Bytes that do not
// decode, or a moment this clock cannot hold, are an error.
Result<std::optional<SystemTime>> DecodeUserState(std::string_view value);

}  // namespace kx::svc::odstore
