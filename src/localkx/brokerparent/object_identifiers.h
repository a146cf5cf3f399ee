// Certificate-extension identifiers that carry a client's identity in
// platform-issued certificates. Values are the extension's raw octets.
#pragma once

namespace kx::localkx::object_identifiers {

inline constexpr const char* ServerUserName = "1.3.6.1.4.1.32473.2.4";
inline constexpr const char* UserID = "1.3.6.1.4.1.32473.2.5";
inline constexpr const char* ServerUserID = "1.3.6.1.4.1.32473.2.6";
inline constexpr const char* UserCreationMetadata = "1.3.6.1.4.1.32473.2.7";
inline constexpr const char* Entitlements = "1.3.6.1.4.1.32473.2.8";
inline constexpr const char* ClientID = "1.3.6.1.4.1.32473.2.9";
inline constexpr const char* OpaqueSessionID = "1.3.6.1.4.1.32473.2.10";
inline constexpr const char* ServerId = "1.3.6.1.4.1.32473.3.2";
inline constexpr const char* GroupId = "1.3.6.1.4.1.32473.3.3";

}  // namespace kx::localkx::object_identifiers
