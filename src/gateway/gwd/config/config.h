// The gateway daemon's configuration as the daemon reads it: the file
// kxt-gatewayd.<ext> in %ProgramData%\Kestrix (or a given file), environment
// overrides KXT_GATEWAYD_<KEY>, and optionally the daemon's defaults.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "kxtd/config/reader.h"

namespace kx::gateway::gwd::config {

using Reader = kx::kxtd::config::Reader;

inline constexpr const char* kEnvPrefix = "KXT_GATEWAYD";
inline constexpr const char* kConfigName = "kxt-gatewayd";

// Errors of the daemon's own checks of its settings (never returned here).
extern const Error kErrRDPMaximumActiveSessions;  // "RDP.MaximumActiveSessions must be at least 1"
extern const Error kErrLDAPTLSModes;              // "LDAP.UseLDAPS and LDAP.StartTLS exclude each other"
extern const Error kErrSessionLogFlushInterval;   // "SessionLogFlushInterval must be a positive duration"

// The command line's say in the settings, when there is one.
struct CommandFlags {
  std::string log_level;  // "log-level"; empty: not given
  bool syslog = false;    // "syslog" was given
};

// The file formats the daemon reads; another extension of an override file
// is read as YAML.
const std::vector<std::string>& SupportedExts();

// Builds the reader. `override_file` empty: the search above. Errors: the
// file could not be read ("could not read config file %q: <cause>"), unless
// `fallback_to_defaults`.
Result<std::unique_ptr<Reader>> CreateViper(const CommandFlags* flags, const std::string& override_file,
                                            bool fallback_to_defaults, bool use_defaults);

}  // namespace kx::gateway::gwd::config
