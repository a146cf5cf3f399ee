// The agent's options: built from the layered reader (defaults, file,
// KXT_<KEY> environment overrides), validated, and logged once at start-up.
// A record is immutable once built, except PlatformDefinedCapabilities, which
// the restart loop fills before any task starts.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kxtd/config/reader.h"

namespace kx::kxtd::config {

using PlatformDefinedCapability = std::string;
inline const PlatformDefinedCapability AccountStateManager = "AccountStateManager";

// The platform's default base URL (the default of InitialURL).
inline constexpr const char* kDefaultInitialURL = "https://app.kestrix.io";

struct Options {
  std::shared_ptr<const Reader> ConfigReader;
  bool AutoEnroll = false;
  std::string Bastion;
  std::string CanonicalName;
  std::string StateDir;
  std::string TokenFile;
  std::string ServerFile;
  std::string EnrollmentTokenFile;
  std::string TrustedUserCAKeysFile;
  std::string AuthorizedPrincipalsFile;
  std::string SSHDConfigFile;
  std::string BufferFile;
  std::string ObjectSyncDir;
  std::string InitialURL;
  std::string AccessAddress;
  std::string AccessInterface;
  std::vector<std::string> AltNames;
  std::string LogLevel;
  bool LogRateLimiting = false;
  std::string ForwardProxy;
  std::string BrokerListenHost;
  int BrokerListenPort = 0;
  int BrokerAccessPort = 0;
  bool DisableBroker = false;
  bool UseLegacyScanOS = false;
  int SSHDPort = 0;
  bool DisableCloudEnrollment = false;
  bool RespectPasswordPolicy = false;
  bool DeviceInfoSyncEnabled = false;
  std::map<std::string, std::string> Labels;
  int BrokeredLoginGracePeriodInSeconds = 0;
  std::optional<std::map<std::string, bool>> PlatformDefinedCapabilities;

  // The first failure, as the bare message.
  Result<void> Validate() const;
  // The "Using Configuration" entry at info level.
  void Log() const;
  // Inline: the broker reads it without linking the agent's configuration code.
  bool HasPlatformDefinedCapability(const PlatformDefinedCapability& c) const {
    if (!PlatformDefinedCapabilities) return false;
    auto it = PlatformDefinedCapabilities->find(c);
    return it != PlatformDefinedCapabilities->end() && it->second;
  }
  // The record as one line for log fields, the proxy password masked.
  std::string String() const;
};

// Prepares a fresh reader: environment prefix KXT, name kxtd, the defaults,
// the configuration directory as the one search path.
void SetConfigDefaults(Reader& reader);

Options NewOptionsFromConfig(std::shared_ptr<const Reader> reader);

// The principals-file pattern check; the bare message on failure.
Result<void> isValidAuthorizedPrincipalsFile(const std::string& value);

}  // namespace kx::kxtd::config
