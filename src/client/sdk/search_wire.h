// JSON forms of the search records. Internal to the package.
#pragma once

#include <nlohmann/json.hpp>

#include "client/sdk/search.h"

namespace kx::client::sdk::wire {

Result<DateTime> DecodeDateTime(const nlohmann::json& j);
Status DecodeRecord(const nlohmann::json& j, Project& out);
Status DecodeRecord(const nlohmann::json& j, Server& out);

}  // namespace kx::client::sdk::wire
