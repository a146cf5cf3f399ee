// JSON forms of the endpoint records. Internal to the package.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "client/sdk/types.h"

namespace kx::client::sdk::wire {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// The raw device record as a JSON value (empty = null).
Result<ojson> Raw(const RawJSON& raw);

Result<std::string> Encode(const EnrollServerOptions& o);
Result<std::string> Encode(const EnrollDeviceOptions& o);
Result<std::string> Encode(const EnrollDeviceTokenOptions& o);
std::string Encode(const ServerSyncOptions& o);
std::string Encode(const sdk::ServerEvents& e);
std::string Encode(const ServerAccessCheckRequest& r);
Result<std::string> Encode(const ServerAccountStateRequest& r);
std::string Encode(const ServiceAuthBody& b);

// Decoders throw nlohmann's exceptions on a wrong kind; the pipeline turns
// them into malformed-response errors.
void Decode(const json& j, sdk::EnrollServer& out);
void Decode(const json& j, sdk::EnrollDevice& out);
void Decode(const json& j, BearerTokenResp& out);
void Decode(const json& j, std::vector<ServerAccessCheckResponse>& out);
Result<void> Decode(const json& j, ServerAccountStateResponse& out);
void Decode(const json& j, PlatformDefinedCapabilitiesResponse& out);
void Decode(const json& j, sdk::ServerCerts& out);
void Decode(const json& j, ServiceAuthToken& out);
Result<SystemTime> DecodeTime(const json& j);

std::string Base64(std::string_view data);

}  // namespace kx::client::sdk::wire
