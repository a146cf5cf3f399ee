// The SSH orchestrator of one connection: from the platform's connection
// information (hops, credentials, warnings) to ssh_config entries chained
// through ProxyCommand, the credential files they name, and the internal
// client of the last hop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "client/sdk/client.h"
#include "client/sdk/connection_info.h"
#include "kxt/config/config.h"
#include "lib/log/typed.h"
#include "localkx/sshclient/client.h"
#include "pkistore/pkistore.h"
#include "sshutils/conf/config.h"

namespace kx::sshutils {
class AuthProvider;
}

namespace kx::localkx::sshto {

inline constexpr int64_t DefaultServerAliveInterval = 60;  // seconds
inline constexpr std::chrono::hours DefaultKnownHostFileExpiry{38};
// Hop i of a connection is the Host entry "KESTRIX-SYNTHESIZED-HOP-<i>".
inline constexpr const char* kHopAliasPrefix = "KESTRIX-SYNTHESIZED-HOP-";

struct Options {
  bool ProxyMode = false;  // this process is the proxy command: no user ssh_config
  bool UseInternalClientForPortForwarding = false;
  sshclient::HostKeyCheckFunc HostKeyCallback;  // optional
  sshclient::BannerFunc BannerCallback;         // optional
};

// What one written credential left on disk.
struct SSHConnOnDisk {
  std::string UserName;
  std::string KnownHostsPath;  // empty: no known-hosts lines
  bool EncryptedPasswordAccess = false;
  std::string CertificatePath;
  std::string PrivateKeyPath;
};

// ---- the last hop ----

extern const Error ErrUnexpectedDestinationType;  // "unexpected destination type"

using SshDestinationType = std::string;
inline constexpr const char* kDestinationSSHName = "sshName";
inline constexpr const char* kDestinationTransport = "transport";

struct SshDestination {
  SshDestinationType Type;
  std::string SshName;
  std::shared_ptr<sshclient::Transport> Transport;
  client::sdk::ClientTrustForwardConfig CTFConfig;
  bool InsecureForwardAgentEnabled = false;
  std::shared_ptr<sshutils::AuthProvider> AuthProvider;

  std::map<std::string, JsonValue> GetClientConfigOptions() const;
};

// One per connection; belongs to the task that drives it.
class KXTSSHClient {
 public:
  log::typed::Logger l;
  kxt::config::Config baseConfig;
  std::string SSHPath;     // "/" separators
  std::string SSHCfgPath;  // the user's ssh_config; empty in proxy mode
  std::string tmpCfgID;
  std::string tmpCfg;  // <data>/ssh/<tmpCfgID>.config
  sshutils::conf::Config cfg;  // empty until generateHopConfig ran
  std::shared_ptr<pkistore::SSHStore> sshStore;
  // Chain hops through the internal client; every last-hop path turns it on.
  bool useInternalClientForPortForwarding = false;
  bool proxyMode = false;
  sshclient::HostKeyCheckFunc hostKeyCallback;
  sshclient::BannerFunc bannerCallback;

  const std::string& GetSSHPath() const { return SSHPath; }
  void SetSSHPath(std::string p) { SSHPath = std::move(p); }
  const std::string& GetSSHUserCfgPath() const { return SSHCfgPath; }
  void SetSSHUserCfgPath(std::string p) { SSHCfgPath = std::move(p); }
  const std::string& GetTmpCfgPath() const { return tmpCfg; }

  // Shows (and has the user confirm) the platform's warnings, writes every
  // SSH credential and its known-hosts lines, then generates the entries;
  // the alias is the last SSH hop's (empty when no hop is an SSH hop).
  Result<std::pair<sshutils::conf::Config, std::string>> CreateConfig(const Context& ctx,
                                                                      const client::sdk::ConnectionInfo& info);
  // CreateConfig, then tmpCfg (expiring 30 s later); the alias.
  Result<std::string> PrepareConfig(const Context& ctx, const client::sdk::ConnectionInfo& info);
  Result<SSHConnOnDisk> WriteSSHCredential(const client::sdk::ConnectionCredential& cred);

  Result<std::pair<sshutils::conf::Config, std::string>> generateHopConfig(
      const client::sdk::ConnectionInfo& info, const std::map<std::string, SSHConnOnDisk>& onDisk,
      const sshutils::conf::Config& userCfg);
  // The user's ssh_config with unknown options kept; none (or no path) gives
  // an empty configuration.
  Result<sshutils::conf::Config> readUserConfig();

  // From names, through the platform.
  Result<std::shared_ptr<sshclient::Client>> GetInternalGoClient(
      const Context& ctx, std::shared_ptr<client::sdk::ProxyCommandClient> client, const std::string& dest,
      const std::vector<std::string>& bastions);
  // From a connection information with at least one hop.
  Result<std::shared_ptr<sshclient::Client>> GetInternalGoClientWithResolved(const Context& ctx,
                                                                             const client::sdk::ConnectionInfo& info);
  Result<std::pair<SshDestination, client::sdk::ConnectionInfo>> prepareInternalClient(
      const Context& ctx, std::shared_ptr<client::sdk::ProxyCommandClient> client, const std::string& dest,
      const std::vector<std::string>& bastions);
  Result<SshDestination> GetDestination(const Context& ctx, const std::string& alias,
                                        const client::sdk::ConnectionInfo& info);
  Result<std::shared_ptr<sshclient::Client>> getLastHopGoClient(const Context& ctx, const SshDestination& dest);
};

Result<std::shared_ptr<KXTSSHClient>> NewWithOptions(const kxt::config::Config& config, const Options& options);
inline Result<std::shared_ptr<KXTSSHClient>> New(const kxt::config::Config& config) {
  return NewWithOptions(config, Options{});
}
// Never fails.
std::shared_ptr<KXTSSHClient> NewWithPaths(const kxt::config::Config& config, const std::string& sshPath,
                                           const std::string& sshCfgPath,
                                           std::shared_ptr<pkistore::SSHStore> store);

// Applies the platform's allowed client options of one hop
// ("ssh.insecure_forward_agent", "ssh.port_forward_method",
// "forward_client_trust.enable") to a copy of `baseConfig`, and their effects
// to `entry`; the copy.
kxt::config::Config mergeClientConfigOptions(const kxt::config::Config& baseConfig,
                                             const std::map<std::string, JsonValue>& options,
                                             sshutils::conf::Host& entry, const std::string& hopName);

// Resolves target and bastions, chooses the destination's access method (a
// pending access request is a ConditionalError, returned unchanged) and asks
// for the connection information of type "ssh"; it has at least one hop.
Result<client::sdk::ConnectionInfo> Resolve(const Context& ctx,
                                            std::shared_ptr<client::sdk::ProxyCommandClient> client,
                                            const std::string& dest, const std::vector<std::string>& bastions);

// The banner callback of the gateway connections: silent when the first entry
// of the generated configuration has LogLevel QUIET, FATAL or ERROR.
sshclient::BannerFunc CreateBannerCallback(const KXTSSHClient& c);

}  // namespace kx::localkx::sshto
