#include "kxtd/config/config.h"

#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/errorf.h"
#include "base/json.h"
#include "base/urlmask.h"
#include "cachedhttp/url.h"
#include "lib/log/logger.h"

namespace kx::kxtd::config {

using json = nlohmann::json;

namespace {

std::string Clean(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

void osSetConfigDefaults(Reader& reader) {
  appdir::Appdir dirs = appdir::New("Kestrix");
  reader.AddConfigPath(dirs.Config);
  reader.SetDefault("StateDir", Join(dirs.Data, "state"));
  reader.SetDefault("EnrollmentTokenFile", Join(dirs.Config, "enrollment.token"));
}

std::string JSONText(const std::vector<std::string>& v) { return DumpJSON(json(v)); }
std::string JSONText(const std::map<std::string, std::string>& m) { return DumpJSON(json(m)); }

}  // namespace

void SetConfigDefaults(Reader& reader) {
  reader.SetEnvPrefix("KXT");
  reader.SetConfigName("kxtd");
  reader.SetDefault("AutoEnroll", true);
  reader.SetDefault("InitialURL", kDefaultInitialURL);
  reader.SetDefault("LogLevel", "info");
  reader.SetDefault("LogRateLimiting", true);
  reader.SetDefault("BrokerListenHost", "");
  reader.SetDefault("BrokerListenPort", 4421);
  reader.SetDefault("BrokerAccessPort", 4421);
  reader.SetDefault("SSHDPort", 22);
  osSetConfigDefaults(reader);
}

Options NewOptionsFromConfig(std::shared_ptr<const Reader> reader) {
  const Reader& r = *reader;
  Options o;
  o.AutoEnroll = r.GetBool("AutoEnroll");
  o.Bastion = r.GetString("Bastion");
  o.CanonicalName = r.GetString("CanonicalName");
  o.StateDir = Clean(r.GetString("StateDir"));
  o.TokenFile = Join(o.StateDir, "device.token");
  o.ServerFile = Join(o.StateDir, "device.server");
  o.EnrollmentTokenFile = r.GetString("EnrollmentTokenFile");
  o.TrustedUserCAKeysFile = r.GetString("TrustedUserCAKeysFile");
  o.AuthorizedPrincipalsFile = r.GetString("AuthorizedPrincipalsFile");
  o.SSHDConfigFile = r.GetString("SSHDConfigFile");
  o.BufferFile = Join(o.StateDir, "buffer.db");
  o.ObjectSyncDir = Join(o.StateDir, "osync");
  o.InitialURL = r.GetString("InitialURL");
  o.AccessAddress = r.GetString("AccessAddress");
  o.AccessInterface = r.GetString("AccessInterface");
  o.AltNames = r.GetStringSlice("AltNames");
  o.LogLevel = r.GetString("LogLevel");
  o.LogRateLimiting = r.GetBool("LogRateLimiting");
  o.ForwardProxy = r.GetString("ForwardProxy");
  o.BrokerListenHost = r.GetString("BrokerListenHost");
  o.BrokerListenPort = r.GetInt("BrokerListenPort");
  o.BrokerAccessPort = r.GetInt("BrokerAccessPort");
  o.DisableBroker = r.GetBool("DisableBroker");
  o.UseLegacyScanOS = r.GetBool("UseLegacyScanOS");
  o.SSHDPort = r.GetInt("SSHDPort");
  o.DisableCloudEnrollment = r.GetBool("DisableCloudEnrollment");
  o.RespectPasswordPolicy = r.GetBool("RespectPasswordPolicy");
  o.DeviceInfoSyncEnabled = r.GetBool("DeviceInfoSyncEnabled");
  o.Labels = r.GetStringMapString("Labels");
  o.ConfigReader = std::move(reader);
  return o;
}

Result<void> isValidAuthorizedPrincipalsFile(const std::string& v) {
  bool per_user = false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\n') return Error("Invalid character (newline) in AuthorizedPrincipalsFile");
    if (v[i] != '%') continue;
    if (i + 1 >= v.size()) return Error("invalid escape sequence in AuthorizedPrincipalsFile");
    char c = v[++i];
    if (c == 'h' || c == 'u' || c == 'U') {
      per_user = true;
    } else if (c != '%') {
      return Error("invalid escape sequence in AuthorizedPrincipalsFile");
    }
  }
  if (!v.empty() && (v.front() == '"') != (v.back() == '"')) {
    return Error("invalid quotes in AuthorizedPrincipalsFile");
  }
  bool absolute = v.starts_with("/") || v.starts_with("\"/");
  if (!per_user && absolute) return Error("invalid AuthoriedPrincipalsFile. Must have one per user");
  return Ok();
}

Result<void> Options::Validate() const {
  if (!std::filesystem::path(StateDir).is_absolute()) {
    return Errorf("StateDir must be an absolute path. StateDir '{}' is not.", StateDir);
  }
  if (!ForwardProxy.empty()) {
    // The scheme is checked first so that "host:3128" reads as a wrong scheme.
    std::string scheme;
    size_t colon = ForwardProxy.find(':');
    if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(ForwardProxy[0]))) {
      scheme = ForwardProxy.substr(0, colon);
      bool ok = true;
      for (char c : scheme) ok &= std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      if (!ok) scheme.clear();
    }
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char c : ForwardProxy) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return Errorf("ForwardProxy must be a valid URL: parse {}: net/url: invalid control character in URL",
                      MaskURLPassword(ForwardProxy));
      }
    }
    if (scheme != "http" && scheme != "https") {
      return Errorf("ForwardProxy must be an http or https URL: {}", MaskURLPassword(ForwardProxy));
    }
    if (auto u = cachedhttp::ParseURL(ForwardProxy); !u) {
      return Errorf("ForwardProxy must be a valid URL: {}", u.error().Message());
    }
  }
  if (SSHDPort < 1 || SSHDPort > 65535) return Error("SSHDPort must be between 1 and 65535");
  if (BrokerListenPort < 1 || BrokerListenPort > 65535) return Error("BrokerListenPort must be between 1 and 65535");
  if (BrokerAccessPort < 1 || BrokerAccessPort > 65535) return Error("BrokerAccessPort must be between 1 and 65535");
  if (!AuthorizedPrincipalsFile.empty()) KX_TRY(isValidAuthorizedPrincipalsFile(AuthorizedPrincipalsFile));
  if (BrokeredLoginGracePeriodInSeconds < 0) return Error("BrokeredLoginGracePeriodInSeconds must be non-negative");
  return Ok();
}

void Options::Log() const {
  log::Fields f;
  auto flag = [&](const char* name, bool v) {
    if (v) f.insert_or_assign(name, true);
  };
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) f.insert_or_assign(name, v);
  };
  flag("AutoEnroll", AutoEnroll);
  flag("LogRateLimiting", LogRateLimiting);
  flag("DisableBroker", DisableBroker);
  flag("RespectPasswordPolicy", RespectPasswordPolicy);
  flag("DisableCloudEnrollment", DisableCloudEnrollment);
  flag("UseLegacyScanOS", UseLegacyScanOS);
  flag("DeviceInfoSyncEnabled", DeviceInfoSyncEnabled);
  text("EnrollmentTokenFile", EnrollmentTokenFile);
  text("TrustedUserCAKeysFile", TrustedUserCAKeysFile);
  text("AuthorizedPrincipalsFile", AuthorizedPrincipalsFile);
  text("SSHDConfigFile", SSHDConfigFile);
  text("AccessAddress", AccessAddress);
  text("AccessInterface", AccessInterface);
  text("Bastion", Bastion);
  text("CanonicalName", CanonicalName);
  text("LogLevel", LogLevel);
  text("ForwardProxy", MaskURLPassword(ForwardProxy));
  text("BrokerListenHost", BrokerListenHost);
  if (InitialURL != kDefaultInitialURL) f.insert_or_assign("InitialURL", InitialURL);
  if (!AltNames.empty()) f.insert_or_assign("AltNames", JSONText(AltNames));
  if (BrokerListenPort > 0) f.insert_or_assign("BrokerListenPort", BrokerListenPort);
  f.insert_or_assign("BrokerAccessPort", BrokerAccessPort);
  f.insert_or_assign("SSHDPort", SSHDPort);
  f.insert_or_assign("Labels", JSONText(Labels));
  if (f.empty()) return;
  log::WithFields(f).Info("Using Configuration");
}

std::string Options::String() const {
  std::string caps = "none";
  if (PlatformDefinedCapabilities) caps = DumpJSON(json(*PlatformDefinedCapabilities));
  return fmt::format(
      "{{AutoEnroll:{} Bastion:{} CanonicalName:{} StateDir:{} TokenFile:{} ServerFile:{} EnrollmentTokenFile:{} "
      "TrustedUserCAKeysFile:{} AuthorizedPrincipalsFile:{} SSHDConfigFile:{} BufferFile:{} ObjectSyncDir:{} "
      "InitialURL:{} AccessAddress:{} AccessInterface:{} AltNames:{} LogLevel:{} LogRateLimiting:{} "
      "ForwardProxy:{} BrokerListenHost:{} BrokerListenPort:{} BrokerAccessPort:{} DisableBroker:{} "
      "UseLegacyScanOS:{} SSHDPort:{} DisableCloudEnrollment:{} RespectPasswordPolicy:{} DeviceInfoSyncEnabled:{} "
      "Labels:{} BrokeredLoginGracePeriodInSeconds:{} PlatformDefinedCapabilities:{}}}",
      AutoEnroll, Bastion, CanonicalName, StateDir, TokenFile, ServerFile, EnrollmentTokenFile,
      TrustedUserCAKeysFile, AuthorizedPrincipalsFile, SSHDConfigFile, BufferFile, ObjectSyncDir, InitialURL,
      AccessAddress, AccessInterface, JSONText(AltNames), LogLevel, LogRateLimiting,
      MaskURLPassword(ForwardProxy), BrokerListenHost, BrokerListenPort, BrokerAccessPort,
      DisableBroker, UseLegacyScanOS, SSHDPort, DisableCloudEnrollment, RespectPasswordPolicy,
      DeviceInfoSyncEnabled, JSONText(Labels), BrokeredLoginGracePeriodInSeconds, caps);
}

}  // namespace kx::kxtd::config
