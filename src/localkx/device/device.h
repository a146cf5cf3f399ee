// The device record: the host facts the agent sends to the platform at
// enrollment, with every token refresh and on device-info sync. Make a new
// record for every gather (Current), Gather once, then read JSON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "azure/metadata/fabric/fabric.h"
#include "base/context.h"
#include "base/error.h"
#include "modes/modes.h"

namespace kx::localstore {
class LocalStore;
}

namespace kx::localkx::device {

using modes::GatherMode;

// The agent's layered configuration, read by key (absent keys read as zero values).
class ConfigReader {
 public:
  virtual ~ConfigReader() = default;
  virtual bool IsSet(const std::string& key) const = 0;
  virtual std::string GetString(const std::string& key) const = 0;
  virtual std::vector<std::string> GetStringSlice(const std::string& key) const = 0;
  virtual bool GetBool(const std::string& key) const = 0;
  virtual int64_t GetInt(const std::string& key) const = 0;
  virtual std::map<std::string, std::string> GetStringMapString(const std::string& key) const = 0;
};

// One network interface as the host lists it.
struct NetInterface {
  std::string name;  // friendly name
  std::string mac;   // "00:1a:2b:3c:4d:5e", "" when none
  struct Addr {
    std::string ip;       // text form, no prefix length
    bool has_mask = true;  // unicast addresses carry a network mask
  };
  std::vector<Addr> addrs;
};

struct OSVersion {
  uint32_t major = 0, minor = 0, build = 0;
};

// What the record needs of the host; tests replace it.
class Platform : public azure::metadata::fabric::HostQueries {
 public:
  // Registry value ProductName / CSDVersion under HKLM SOFTWARE\Microsoft\Windows NT\CurrentVersion.
  virtual Result<std::string> ProductName() = 0;
  virtual std::optional<std::string> CSDVersion() = 0;
  virtual Result<uint32_t> ProductType() = 0;
  virtual Result<OSVersion> Version() = 0;
  virtual Result<std::string> Hostname() = 0;
  virtual Result<uint64_t> UptimeSeconds() = 0;
  virtual Result<uint64_t> TotalMemory() = 0;
  virtual Result<std::vector<NetInterface>> Interfaces() = 0;
  // The RDP port from the registry, 0 when unreadable or out of range.
  virtual int RDPPort() = 0;
  virtual Result<bool> BitLocker() = 0;
  virtual Result<bool> FirewallHealth() = 0;
  virtual Result<bool> AutoUpdateHealth() = 0;
  virtual Result<bool> AntiVirusHealth() = 0;
  virtual Result<bool> AntiSpywareHealth() = 0;
  // The SSH daemon configuration file ("/etc/ssh/sshd_config" as written).
  virtual std::string SSHDConfigPath() = 0;
};

// The host's own facilities: the simulated Windows host plus this machine's
// host name, uptime, memory and interfaces.
Platform& DefaultPlatform();

struct Options {
  const ConfigReader* Viper = nullptr;                 // may be absent
  std::shared_ptr<localstore::LocalStore> Store;       // may be absent
  Platform* platform = nullptr;                        // null: DefaultPlatform()
};

// Reads instance metadata attributes of the detected cloud.
class CloudMetadataReader {
 public:
  virtual ~CloudMetadataReader() = default;
  virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
};

// The record's `cloud` object.
struct CloudInfo {
  std::string Provider;     // "gce", "aws", "azure"
  std::string DetailsJSON;  // `instance_details`, already in the record's JSON form

  bool CanAutoEnroll() const { return Provider == "aws" || Provider == "gce"; }
  // The GCE attribute reader; "cloud-metadata: <provider> not implemented" otherwise.
  Result<std::shared_ptr<CloudMetadataReader>> CloudMetadata() const;
};

// "cloud not found"
extern const Error errCloudNotPresent;

struct Service {
  std::string type;
  int port = 0;  // omitted when 0
};

class Device {
 public:
  virtual ~Device() = default;
  virtual bool CanAutoEnroll() const = 0;
  // The GCE reader when the detected cloud is GCE; null otherwise.
  virtual std::shared_ptr<CloudMetadataReader> CloudMetadata() const = 0;
  virtual Result<void> Gather(const Context& ctx, GatherMode mode) = 0;
  // The record as JSON ("" when encoding fails).
  virtual std::string JSON() const = 0;
  // JSON with `uptime` written as 0.
  virtual std::string JSONStable() const = 0;
};

// A new, empty record over `opts`.
std::unique_ptr<Device> Current(Options opts);

// Cloud detection alone (server and gateway modes ask GCE, AWS and Azure at once).
std::optional<CloudInfo> detectCloudInfo(const Context& ctx, GatherMode mode, Platform& platform);

// The host's public SSH keys named by an sshd_config text (authorized-keys lines).
std::vector<std::string> readHostKeys(const std::string& config_path);

// The audience host of the GCE identity token request (a build setting).
inline constexpr const char* kEnrollmentAudienceHost = "enroll.kestrix.com";

}  // namespace kx::localkx::device
