/*
 * Builds the gateway daemon's configuration reader. It either searches for the config name in the
 * config directory with an environment prefix, or reads a given override file. It loads defaults
 * when asked, reads the file, and lets command-line flags override the log level and syslog. A
 * read failure either fails the call or, with fallback, is logged and the reader is returned
 * without the file's values.
 */
#include "gateway/gwd/config/config.h"

#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/errorf.h"
#include "base/text.h"
#include "lib/log/typed.h"

namespace kx::gateway::gwd::config {

namespace typed = kx::log::typed;
using json = nlohmann::json;

// These sentinel errors belong to checks made elsewhere; nothing in this file returns them.
const Error kErrRDPMaximumActiveSessions = Error::Sentinel("RDP.MaximumActiveSessions must be at least 1");
const Error kErrLDAPTLSModes = Error::Sentinel("LDAP.UseLDAPS and LDAP.StartTLS exclude each other");
const Error kErrSessionLogFlushInterval = Error::Sentinel("SessionLogFlushInterval must be a positive duration");

namespace {

// Joins the parts with std::filesystem's separator, so the default paths take the host's path
// form.
std::string Join(std::initializer_list<std::string> parts) {
  std::filesystem::path p;
  for (const auto& s : parts) p /= s;
  return p.string();
}

// Dotted keys name nested sections, e.g. LDAP.StartTLS under LDAP. These are only base values: the
// tests show file, environment and Set values all win over them.
void SetDefaults(Reader& r) {
  const std::string local = appdir::LocalAppData();
  r.SetDefault("AccessPort", 7234);
  r.SetDefault("LDAP.UseLDAPS", false);
  r.SetDefault("LDAP.StartTLS", true);
  r.SetDefault("LDAP.LDAPSPort", 636);
  r.SetDefault("ListenAddress", "0.0.0.0");
  r.SetDefault("ListenPort", 7234);
  r.SetDefault("LogLevel", "INFO");
  r.SetDefault("RDP.Enabled", false);
  r.SetDefault("RDP.MaximumActiveSessions", 20);
  r.SetDefault("RDP.VerboseLogging", true);
  r.SetDefault("SessionLogFlushInterval", "10s");
  r.SetDefault("SessionLogMaxBufferSize", 262144);
  // The error_code overload does not throw. On failure it yields an empty path, so this default
  // becomes an empty string.
  std::error_code ec;
  r.SetDefault("SessionLogTempStorageDirectory", std::filesystem::temp_directory_path(ec).string());
  r.SetDefault("TLSUseBundledCAs", true);
  r.SetDefault("RefuseConnections", false);
  r.SetDefault("LogFileNameFormats.SSHRecording", "{{.StartTime}}-{{.TeamName}}-{{.Username}}");
  r.SetDefault("LogFileNameFormats.RDPRecording",
               "{{.StartTime}}-{{.Protocol}}-{{.TeamName}}-{{.ProjectName}}-{{.ServerName}}-{{.Username}}");
  // The state and log directories sit under the local application data directory. The setup token
  // sits under the config directory.
  r.SetDefault("StateDir", Join({local, "Kestrix", "kxt-gatewayd"}));
  r.SetDefault("SetupTokenFile", Join({appdir::ConfigDir("Kestrix"), "kxt-gatewayd", "setup.token"}));
  r.SetDefault("LogDestinations",
               json::array({{{"type", "file"}, {"logdir", Join({local, "Kestrix", "kxt-gatewayd", "logs"})}}}));
}

// The text after the last dot of the file name, if any, in lower case.
std::string Extension(const std::string& path) {
  // Only the file name is searched, so a dot in a directory does not count.
  // "/etc/x.d/settings.conf" gives "conf", and "Makefile" gives "".
  std::string name = std::filesystem::path(path).filename().string();
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

// A function-local static, built once on first call. The reader and the override check both use
// this same list.
const std::vector<std::string>& SupportedExts() {
  static const std::vector<std::string> exts = {"json", "toml", "yaml", "yml"};
  return exts;
}

Result<std::unique_ptr<Reader>> CreateViper(const CommandFlags* flags, const std::string& override_file,
                                            bool fallback_to_defaults, bool use_defaults) {
  auto r = std::make_unique<Reader>();
  r->SetSupportedExts(SupportedExts());
  // The name search, config path and environment prefix are set only here. With an override file
  // the reader is never given the prefix.
  if (override_file.empty()) {
    r->SetEnvPrefix(kEnvPrefix);
    r->SetConfigName(kConfigName);
    r->AddConfigPath(appdir::ConfigDir("Kestrix"));
  }
  // Defaults go in before reading so that the file's values layer over them.
  if (use_defaults) SetDefaults(*r);
  if (!override_file.empty()) {
    std::string ext = Extension(override_file);
    bool known = false;
    for (const auto& e : SupportedExts()) known |= ext == e;
    // A missing or unknown extension, such as .conf, forces YAML. Known extensions are left for
    // the reader to map.
    if (!known) r->SetConfigType("yaml");
    typed::L().Info("Using user-supplied config filename", {typed::String("path", override_file)});
    r->SetConfigFile(override_file);
  }
  // When the search finds no file, ConfigFileUsed is empty, and the error quotes "" as the tests
  // expect.
  if (Result<void> s = r->ReadInConfig(); s) {
    typed::L().Info("Loaded config file", {typed::String("path", r->ConfigFileUsed())});
  } else if (!fallback_to_defaults) {
    return s.error().Wrap(fmt::format("could not read config file {}", Quote(r->ConfigFileUsed())));
  } else {
    typed::L().Warn("Failed to load configuration file, continuing with defaults",
                    {typed::Err(s.error()), typed::String("path", r->ConfigFileUsed())});
  }
  // Flags take effect only together with defaults. A null pointer skips them, and Set places their
  // values above the file and the environment.
  if (flags != nullptr && use_defaults) {
    if (!flags->log_level.empty()) r->Set("LogLevel", flags->log_level);
    if (flags->syslog) r->Set("Syslog", true);
  }
  return r;
}

}  // namespace kx::gateway::gwd::config
