// Connection information -> ssh_config entries, one per SSH hop, chained
// through ProxyCommand, with the credentials they name written to disk.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/text.h"
#include "certcodec/certcodec.h"
#include "kxt/interaction/interaction.h"
#include "lib/log/logger.h"
#include "lib/ssh/cert.h"
#include "localkx/sshclient/ondemand/ondemand.h"
#include "localkx/sshto/sshto.h"
#include "localkx/sshto/wrapper.h"
#include "sshutils/conf/expand.h"
#include "sshutils/conf/parser.h"
#include "sshutils/conf/resolve.h"
#include "sshutils/settings.h"

namespace kx::localkx::sshto {
namespace {

namespace sdk = client::sdk;
namespace conf = sshutils::conf;
namespace typed = log::typed;

// PrepareConfig stores the generated ssh_config with an expiry this far from the moment it is
// written.
constexpr auto kHopConfigLifetime = std::chrono::seconds(30);
// When this variable is non-empty, warnings containing kSHA1Warning are shown without a prompt and
// are left out of the confirmation.
constexpr const char* kInsecureSHA1Env = "KXT_ALLOW_INSECURE_SHA1_SSH";
constexpr const char* kSHA1Warning = "This connection uses the deprecated ssh-rsa algorithm";

std::string DataDir() { return appdir::Current.Data; }

// Renders the server-supplied options as one JSON object, used only in log fields.
std::string OptionsText(const std::map<std::string, JsonValue>& options) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : options) j[k] = v.json();
  return DumpJSON(j);
}

// A ProxyCommand line: path-like words shell-quoted with "%" doubled (ssh
// expands "%" tokens there), the literal tokens shell-quoted as they are.
struct Word {
  std::string text;
  bool literal = false;
};
// Every word is shell-quoted. Non-literal words also get each "%" doubled, so a tmpCfg path
// containing "%" reaches ssh unchanged. Literal words such as "%h:%p" stay single so ssh
// substitutes them.
std::string ProxyCommandLine(const std::vector<Word>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    std::string q = shellQuote(w.text);
    if (w.literal) {
      out += q;
      continue;
    }
    for (char c : q) {
      out += c;
      if (c == '%') out += '%';
    }
  }
  return out;
}

// Formats a list as `[]string{"a", "b"}` with JSON-escaped elements, for the error that names the
// previous hop's Host patterns.
std::string GoStrings(const std::vector<std::string>& v) {
  std::string out = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += DumpJSON(nlohmann::json(v[i]));
  }
  return out + "}";
}

// A certificate's end of validity. "Forever" (and any time past what the
// clock's type holds) becomes the latest time it holds, less a week for the
// expiry margins added to it.
SystemTime ValidBefore(const ssh::PublicKey& cert) {
  constexpr auto kLatest =
      std::chrono::floor<std::chrono::seconds>(SystemTime::max()).time_since_epoch() - std::chrono::days(7);
  // A key without a certificate is treated as valid forever and clamps to kLatest below.
  uint64_t vb = cert.Cert() ? cert.Cert()->valid_before : UINT64_MAX;
  // The comparison is done in uint64, so a value above the int64 range is clamped rather than
  // turning negative in the cast.
  if (vb > static_cast<uint64_t>(kLatest.count())) return SystemTime(kLatest);
  return SystemTime(std::chrono::seconds(static_cast<int64_t>(vb)));
}

class HopDebugger final : public conf::Debugger {
 public:
  explicit HopDebugger(std::string alias) : alias_(std::move(alias)) {}
  // Prefixes each resolution message with the hop alias, so the lookups of different hops can be
  // told apart in the debug log.
  void Debugf(std::string_view message) override {
    log::WithField("hostname", alias_).Debug(message);
  }

 private:
  std::string alias_;
};

// Only strings, booleans, integers and arrays of strings convert. Floats, objects, nulls and
// arrays holding anything but strings give nullopt, which the caller logs and drops.
std::optional<sectionfile::Value> ToValue(const nlohmann::json& j) {
  if (j.is_string()) return sectionfile::Value(j.get<std::string>());
  if (j.is_boolean()) return sectionfile::Value(j.get<bool>());
  if (j.is_number_integer()) return sectionfile::Value(j.get<int64_t>());
  if (j.is_array()) {
    std::vector<std::string> v;
    for (const auto& e : j) {
      if (!e.is_string()) return std::nullopt;
      v.push_back(e.get<std::string>());
    }
    return sectionfile::Value(std::move(v));
  }
  return std::nullopt;
}

}  // namespace

// Only the three names in kAllowed are taken from the server's options; others are ignored. The
// merged config then drives the entry: insecure_forward_agent "host" turns ForwardAgent on, a
// non-empty client-trust value becomes a custom option, and an enabled service auth from the
// merged config adds another. The returned config later supplies the port-forward method for the
// next hop.
kxt::config::Config mergeClientConfigOptions(const kxt::config::Config& baseConfig,
                                             const std::map<std::string, JsonValue>& options,
                                             conf::Host& entry, const std::string& hopName) {
  static const char* kAllowed[] = {"ssh.insecure_forward_agent", "ssh.port_forward_method",
                                   "forward_client_trust.enable"};
  std::map<std::string, sectionfile::Value> kept;
  for (const char* name : kAllowed) {
    auto it = options.find(name);
    if (it == options.end()) continue;
    if (auto v = ToValue(it->second.json())) {
      kept[name] = *v;
    } else {
      log::WithField("option", std::string(name)).Warn("Failed to apply server supplied client config options");
    }
  }
  kxt::config::Config merged = baseConfig.MergeFromOptions(kept);
  const std::string& fwd = merged.SSH.InsecureForwardAgent.ValueString();
  if (fwd == "host") {
    entry.ForwardAgent = true;
    log::WithFields({{"hopname", hopName}, {"value", fwd}}).Debug("ssh.insecure_forward_agent using enabled mode");
  }
  if (const std::string& ctf = merged.ClientTrustForwarding.Enable.ValueString(); !ctf.empty()) {
    auto o = std::make_shared<sshclient::StringMapOption>();
    o->values["enable"] = ctf;
    entry.SetCustomOpts(sshclient::kClientTrustForwardNS, o);
  }
  if (merged.ServiceAuth.Enable.ValueBool()) {
    auto o = std::make_shared<sshclient::BoolMapOption>();
    o->values["enable"] = true;
    entry.SetCustomOpts(sshclient::kServiceAuthNS, o);
  }
  return merged;
}

// Backslashes become forward slashes because these paths are written into ssh_config values and
// proxy command lines. tmpCfg is the file for the store's config id, the same id PrepareConfig
// imports under.
std::shared_ptr<KXTSSHClient> NewWithPaths(const kxt::config::Config& config, const std::string& sshPath,
                                           const std::string& sshCfgPath,
                                           std::shared_ptr<pkistore::SSHStore> store) {
  auto slashes = [](std::string s) {
    for (char& c : s) {
      if (c == '\\') c = '/';
    }
    return s;
  };
  auto c = std::make_shared<KXTSSHClient>();
  c->l = typed::L();
  c->baseConfig = config;
  c->SSHPath = slashes(sshPath);
  c->SSHCfgPath = slashes(sshCfgPath);
  c->tmpCfgID = store->ConfigID();
  c->tmpCfg = slashes(store->SSHConfigPathById(c->tmpCfgID));
  c->sshStore = std::move(store);
  return c;
}

// For "ssh" or an empty type, the certificate and key are parsed, imported into the SSH store and
// their paths recorded, with validity taken from the certificate. For "ssh-password", no files are
// written, only the username and a flag. Any known hosts are then imported with an expiry of
// validUntil plus DefaultKnownHostFileExpiry.
Result<SSHConnOnDisk> KXTSSHClient::WriteSSHCredential(const sdk::ConnectionCredential& cred) {
  SSHConnOnDisk out;
  SystemTime validUntil;
  const std::string& type = cred.Type.value;
  if (type == "ssh" || type.empty()) {
    const auto* d = std::get_if<sdk::SSHCertificateCredentialDetails>(&cred.Details);
    if (!d) return Error("SSH credential without certificate details");
    auto cert = certcodec::UnmarshalSSHCertificate(d->certificate);
    if (!cert) {
      l.Error("Failed to parse SSH certificate", {typed::NamedError("err", cert.error())});
      return cert.error();
    }
    auto key = certcodec::UnmarshalPrivateKey(d->private_key);
    if (!key) {
      l.Error("Failed to parse SSH Private Key", {typed::NamedError("err", key.error())});
      return key.error();
    }
    auto id = sshStore->SSHImport({*cert, *key});
    if (!id) {
      // The key is named by its fingerprint: its text never reaches a log.
      std::string fingerprint = cert->Cert() ? cert->Cert()->key.FingerprintSHA256() : "";
      // When the raw key parses, its own public fingerprint replaces the certificate's in the log.
      if (auto priv = certcodec::ParseRawPrivateKeyWithPassphrase(d->private_key, std::nullopt); priv) {
        fingerprint = priv->Public().FingerprintSHA256();
      }
      l.Error("Failed to import SSH Certificate and Private key into disk store",
              {typed::String("sshPath", std::filesystem::path(sshStore->SSHKeyPathById("x")).parent_path().string()),
               typed::String("cert", d->certificate), typed::String("key", fingerprint),
               typed::NamedError("err", id.error())});
      return id.error();
    }
    out.UserName = d->username;
    out.CertificatePath = sshStore->SSHCertPathById(*id);
    out.PrivateKeyPath = sshStore->SSHKeyPathById(*id);
    validUntil = ValidBefore(*cert);
  } else if (type == "ssh-password") {
    const auto* d = std::get_if<sdk::PasswordCredentialDetails>(&cred.Details);
    out.UserName = d ? d->username : "";
    out.EncryptedPasswordAccess = true;
    // Password credentials carry no end of validity, so their known hosts expire counting from
    // now.
    validUntil = std::chrono::time_point_cast<SystemTime::duration>(std::chrono::system_clock::now());
  } else {
    return Error(fmt::format("non-SSH credential type {} found when writing SSH credentials", type));
  }
  if (!cred.SSHKnownHosts.empty()) {
    const std::string folder = DataDir() + "/ssh_known_hosts";
    auto store = pkistore::NewKnownHostsDiskStore(folder);
    auto id = store->KnownHostsImport(cred.SSHKnownHosts, ZonedTime{validUntil + DefaultKnownHostFileExpiry});
    if (!id) {
      l.Error("Failed to import Known Hosts into disk store",
              {typed::String("knownHostsPath", folder), typed::NamedError("err", id.error())});
      return id.error();
    }
    out.KnownHostsPath = store->PathById(*id);
  }
  return out;
}

// With no path or a missing file, an empty config is used; any other parse error is returned.
Result<conf::Config> KXTSSHClient::readUserConfig() {
  if (SSHCfgPath.empty()) return conf::Config{};
  auto parsed = conf::ParseSSHConfig(SSHCfgPath, true);
  if (!parsed && IsNotExist(parsed.error())) return conf::Config{};
  return parsed;
}

Result<std::pair<conf::Config, std::string>> KXTSSHClient::CreateConfig(const Context& ctx,
                                                                        const sdk::ConnectionInfo& info) {
  std::string collected;
  for (const auto& w : info.Metadata.Warnings) {
    l.Warn(w);
    // With the opt-out set, a SHA-1 warning is shown without a prompt and kept out of the
    // confirmation below.
    if (!Getenv(kInsecureSHA1Env).empty() && w.find(kSHA1Warning) != std::string::npos) {
      auto shown = kxt::interaction::User().WarningWithoutPrompt(
          ctx, fmt::format("{}\nWarning ignored as {} is set. Continuing...\n\n", w, kInsecureSHA1Env));
      if (!shown) {
        l.Warn("failed to send warning to user", {typed::String("warning", w), typed::NamedError("error", shown.error())});
      }
      continue;
    }
    collected += w + "\n";
  }
  // All remaining warnings go into one confirmation. A failed wait or a closed channel ends in an
  // error, a cancel or deadline gives a plain "SSH cancelled", and a declined answer gives
  // ErrUserCancelled.
  if (!collected.empty()) {
    collected += "\nDo you want to continue";
    auto answer = kxt::interaction::User().ConfirmWithWarning(ctx, collected).Wait(ctx);
    if (!answer) return answer.error().Embed("SSH cancelled: " + answer.error().Message());
    if (!*answer) {
      const Error& closed = kxt::interaction::ErrChannelClosed;
      return closed.Embed("SSH cancelled: " + closed.Message());
    }
    const kxt::interaction::ConfirmResult& r = **answer;
    if (r.Err) {
      if (r.Err->Is(kErrCanceled) || r.Err->Is(kErrDeadlineExceeded)) return Error("SSH cancelled");
      return r.Err->Embed("SSH cancelled: " + r.Err->Message());
    }
    if (!r.Result) return kxt::interaction::ErrUserCancelled;
  }

  if (info.Hops.empty()) return std::pair<conf::Config, std::string>{};
  size_t destIndex = info.Hops.size() - 1;
  int64_t bastions = static_cast<int64_t>(info.Hops.size()) - 1;
  const std::string& lastType = info.Hops.back().Type;
  // A trailing gateway hop is not the SSH destination, so the hop before it is. For example, with
  // three hops ending in a gateway, the destination index is 1 and there is one bastion; a lone
  // gateway yields an empty config.
  if (lastType == "gateway" || lastType == "offline_gateway") {
    if (info.Hops.size() == 1) return std::pair<conf::Config, std::string>{};
    destIndex = info.Hops.size() - 2;
    bastions = static_cast<int64_t>(info.Hops.size()) - 2;
  }
  const sdk::ConnectionHop& dest = info.Hops[destIndex];
  std::string destAddress = dest.GetAddress().value_or("");
  l.Info("Preparing SSH Hop Configuration",
         {typed::String("target", destAddress), typed::Int("bastion_count", bastions)});
  for (size_t i = 0; i < info.Hops.size(); ++i) {
    const auto& hop = info.Hops[i];
    std::string key = hop.GetCredentialKey().value_or("");
    std::vector<typed::Field> fields{typed::Int("hop_n", static_cast<int64_t>(i)),
                                     typed::String("hop.Type", hop.Type),
                                     typed::String("hop.Address", hop.GetAddress().value_or(""))};
    const auto* ssh = std::get_if<sdk::SSHConnectionHop>(&hop.Details);
    if (ssh) fields.push_back(typed::String("hop.ClientConfigOptions", OptionsText(ssh->ClientConfigOptions)));
    fields.push_back(typed::String("hop.CredentialKey", key));
    l.Info(fmt::format("hop[{}]", i), std::move(fields));
    if (ssh && !key.empty()) {
      if (auto cred = info.GetSSHConnectionCred(key); cred) {
        l.Info(fmt::format("creds[{}]", key), {typed::String("cred.SSHUserName", cred->SSHUserName)});
      }
    }
  }
  // A destination without a credential key is configured from the user's own ssh_config in
  // UseUserConfig.
  if (dest.GetCredentialKey().value_or("").empty()) {
    l.Warn("Kestrix was unable to resolve this host, falling back to locally supported auth methods",
           {typed::String("hostname", destAddress)});
  }
  std::map<std::string, SSHConnOnDisk> onDisk;
  if (info.Creds) {
    for (const auto& [key, raw] : *info.Creds) {
      auto cred = info.GetSSHConnectionCred(key);
      if (!cred) continue;
      // Entries that are not SSH connection credentials are skipped, but a failure writing any SSH
      // credential aborts the whole config.
      KX_ASSIGN_OR_RETURN(onDisk[key], WriteSSHCredential(*cred));
    }
  }
  KX_ASSIGN_OR_RETURN(conf::Config userCfg, readUserConfig());
  return generateHopConfig(info, onDisk, userCfg);
}

// Stores the generated config under tmpCfgID, expiring kHopConfigLifetime from now. It returns the
// alias of the last SSH hop, which is empty when there are none.
Result<std::string> KXTSSHClient::PrepareConfig(const Context& ctx, const sdk::ConnectionInfo& info) {
  KX_ASSIGN_OR_RETURN(auto generated, CreateConfig(ctx, info));
  auto now = std::chrono::time_point_cast<SystemTime::duration>(std::chrono::system_clock::now());
  KX_TRY(sshStore->SSHConfigImport(generated.first, tmpCfgID, ZonedTime{now + kHopConfigLifetime}));
  return generated.second;
}

namespace {

// A hop the platform issued a credential for: that key (or password) only,
// against the host keys it sent.
void UseIssuedCredential(conf::Host& entry, const SSHConnOnDisk& d) {
  entry.Protocol = std::vector<int64_t>{2};
  // An empty known-hosts path would leave the option without a value.
  if (!d.KnownHostsPath.empty()) entry.UserKnownHostsFile = std::vector<std::string>{conf::DeQuote(d.KnownHostsPath)};
  // Host keys are checked strictly against the issued known hosts, and IdentitiesOnly keeps ssh to
  // the issued key rather than other identities.
  entry.StrictHostKeyChecking = conf::OptYES;
  entry.IdentitiesOnly = true;
  entry.User = d.UserName;
  if (d.EncryptedPasswordAccess) {
    entry.PreferredAuthentications = std::vector<std::string>{"password"};
  } else {
    entry.PreferredAuthentications = std::vector<std::string>{"publickey"};
    entry.IdentityFile = std::vector<std::string>{conf::DeQuote(d.PrivateKeyPath)};
  }
}

// A hop without an issued credential: what the user's own configuration says
// for its host, with the agent options of the hop's client configuration.
void UseUserConfig(conf::Host& entry, const std::string& address, const std::string& hopAlias,
                   const conf::Config& userCfg, const kxt::config::Config& hopConfig,
                   const std::string& proxyKnownHosts) {
  // An explicit user@ in the address sets the user. HostName comes from the user's matching config
  // or, failing that, the address's host. A missing User is filled from the defaults before the
  // matched settings are copied onto the entry.
  sshutils::UserHost uh = sshutils::SplitUserHost(address);
  if (uh.hasUsername) entry.User = uh.username;
  HopDebugger dbg(hopAlias);
  conf::Config resolved = userCfg.GetConfigForHostWithDbg(uh.hostname, &dbg);
  conf::Host merged = resolved.hosts.empty() ? conf::Host() : *resolved.hosts[0];
  entry.HostName = merged.HostName && !merged.HostName->empty() ? *merged.HostName : uh.hostname;
  conf::Host defaults;
  defaults.PopulateDefaults();
  if (!merged.User) merged.User = defaults.User;
  entry.UpdateConfig(merged);
  if (merged.UserKnownHostsFile) {
    // A user config whose first known-hosts file is the proxy command's own file gets the default
    // files instead.
    if (!merged.UserKnownHostsFile->empty() && merged.UserKnownHostsFile->front() == proxyKnownHosts) {
      entry.UserKnownHostsFile = defaults.UserKnownHostsFile;
    } else {
      entry.UserKnownHostsFile = merged.UserKnownHostsFile;
    }
  } else {
    entry.UserKnownHostsFile = defaults.UserKnownHostsFile;
  }
  auto opts = std::make_shared<sshclient::KestrixOptions>();
  // Starting from a copy keeps Kestrix options already set on the entry; the hop's agent settings
  // are layered on top.
  if (auto* existing = dynamic_cast<sshclient::KestrixOptions*>(entry.GetCustomOpts(sshclient::kKestrixOptionsNS).get())) {
    *opts = *existing;
  }
  // This function only ever turns AgentEnable on, so an earlier true survives a hop config that
  // disables the agent.
  if (hopConfig.SSHAgent.Enable.ValueBool()) opts->AgentEnable = true;
  opts->SavePrivatekeyPasswords = hopConfig.SSH.SavePrivatekeyPasswords.ValueBool();
  if (const auto& keys = hopConfig.SSHAgent.Keys.ValueStringSlice(); keys && !keys->empty()) opts->AgentKeys = *keys;
  entry.SetCustomOpts(sshclient::kKestrixOptionsNS, opts);
}

// Fails when the broker credential named by the hop is missing. Otherwise it records the broker's
// host certificates, port, the hop's address and the credential as on-demand options on the entry.
Result<void> UseBrokerSession(conf::Host& entry, const sdk::ConnectionInfo& info, const sdk::SSHConnectionHop& h) {
  auto broker = info.GetBrokerConnectionCred(h.BrokerCredentialKey);
  if (!broker) {
    log::WithFields({{"error", broker.error()}, {"cred_key", h.BrokerCredentialKey}})
        .Error("ssh.broker: RequiresBrokerSession is true but broker credential missing");
    return broker.error();
  }
  auto od = std::make_shared<sshclient::ondemand::Options>();
  od->HostCerts = h.BrokerHostCerts;
  od->BrokerPort = h.BrokerPort;
  od->BrokerAddress = h.Address;
  od->Credentials = *broker;
  entry.SetCustomOpts(sshclient::kOnDemandOptionsNS, od);
  return Ok();
}

// Expands each host's tokens (%h, %p, %r), except in its proxy command, which
// ssh expands itself.
void ExpandTokens(conf::Config& out) {
  for (const auto& b : out.hosts) {
    conf::ExpandCtx ectx;
    if (b->Port) ectx.DestPort = std::to_string(*b->Port);
    if (b->User) ectx.RemoteUser = *b->User;
    if (b->HostName) ectx.RemoteHostname = *b->HostName;
    std::optional<std::string> proxy = b->ProxyCommand;
    b->Expand(ectx);
    b->ProxyCommand = proxy;
  }
}

}  // namespace

Result<std::pair<conf::Config, std::string>> KXTSSHClient::generateHopConfig(
    const sdk::ConnectionInfo& info, const std::map<std::string, SSHConnOnDisk>& onDisk,
    const conf::Config& userCfg) {
  // The first block of the filtered user configuration is rewritten to match every host.
  KX_ASSIGN_OR_RETURN(conf::Config user, userCfg.FilterOut({}, nullptr));
  if (!user.hosts.empty()) user.hosts[0]->Host_ = std::vector<std::string>{"*"};
  // When this variable is non-empty, no hop keeps a ProxyCommand, including one copied from the
  // user's config.
  const bool noProxyCommands = !Getenv("KXT__PROXYCOMMAND_LIMIT_REACHED").empty();
  int64_t aliveInterval = DefaultServerAliveInterval;
  // The user's ServerAliveInterval is used only when the filtered config has more than one block.
  if (user.hosts.size() > 1 && user.hosts[0]->ServerAliveInterval) aliveInterval = *user.hosts[0]->ServerAliveInterval;
  const std::string proxyKnownHosts = DataDir() + "/proxycommand_known_hosts";

  conf::Config out;
  std::string alias;
  std::shared_ptr<conf::Host> prev;
  kxt::config::Config prevHopConfig;
  for (size_t i = 0; i < info.Hops.size(); ++i) {
    const sdk::ConnectionHop& hop = info.Hops[i];
    // Gateway hops produce no entry, but they still consume an index, so aliases can skip numbers.
    // For example, hops [gateway, ssh] give the alias kHopAliasPrefix plus "1".
    if (hop.Type == "gateway" || hop.Type == "offline_gateway") continue;
    const auto* h = std::get_if<sdk::SSHConnectionHop>(&hop.Details);
    if (hop.Type != "ssh" || !h) return Error("Unknown connection hop type");
    // The address becomes %h of command lines (ssh's nc hop among them).
    if (h->Address.starts_with("-") || sshutils::SplitUserHost(h->Address).hostname.starts_with("-")) {
      return Error(fmt::format("hop address {} must not begin with \"-\"", Quote(h->Address)));
    }
    std::string hopAlias = fmt::format("{}{}", kHopAliasPrefix, i);
    auto entry = std::make_shared<conf::Host>();
    entry->Host_ = std::vector<std::string>{hopAlias};
    entry->HostName = h->Address;
    if (h->SSHPort != 0) entry->Port = h->SSHPort;
    entry->UseRoaming = false;
    entry->ForwardAgent = false;
    entry->ForwardX11 = false;
    entry->ServerAliveInterval = aliveInterval;
    if (!h->ClientConfigOptions.empty()) {
      log::WithFields({{"address", h->Address}, {"hopname", hopAlias}, {"options", OptionsText(h->ClientConfigOptions)}})
          .Debug("Applying server supplied configuration for hop");
    }
    // Computed per hop. Besides returning the merged config, it sets ForwardAgent and custom
    // options on the entry.
    kxt::config::Config hopConfig = mergeClientConfigOptions(baseConfig, h->ClientConfigOptions, *entry, hopAlias);

    // A credential key with no written credential matches neither branch and leaves the entry with
    // only the settings above.
    if (!h->CredentialKey.empty()) {
      if (auto it = onDisk.find(h->CredentialKey); it != onDisk.end()) UseIssuedCredential(*entry, it->second);
    } else {
      UseUserConfig(*entry, h->Address, hopAlias, userCfg, hopConfig, proxyKnownHosts);
    }

    // Each hop after the first reaches its host through the previous hop's alias, using the
    // port-forward method from the previous hop's config. "native" uses ssh -W; netcat runs nc on
    // the previous host; the internal client gets a marshalled command instead.
    if (prev) {
      const std::string method = prevHopConfig.SSH.PortForwardMethod.ValueString();
      if (method.empty() || method == "native") {
        log::WithFields({{"hopname", hopAlias}, {"value", method}}).Debug("ssh.port_forward_method using native mode");
        if (useInternalClientForPortForwarding) {
          entry->ProxyCommand = sshclient::MarshalInternalProxyCommand({alias, "native"});
        } else {
          // "-F tmpCfg" points the nested ssh at this same generated file, which is how the
          // previous alias resolves.
          entry->ProxyCommand = ProxyCommandLine(
              {{SSHPath}, {"-F", true}, {tmpCfg}, {"-W", true}, {"%h:%p", true}, {alias}});
        }
      } else if (method == "netcat" || method == "nc") {
        if (useInternalClientForPortForwarding) {
          entry->ProxyCommand = sshclient::MarshalInternalProxyCommand({alias, "netcat"});
        } else {
          entry->ProxyCommand =
              ProxyCommandLine({{SSHPath}, {"-F", true}, {tmpCfg}, {alias}, {"nc -w 90 %h %p", true}});
        }
        log::WithFields({{"hopname", hopAlias}, {"value", method}}).Debug("ssh.port_forward_method using netcat mode");
      } else {
        return Error(fmt::format("Unknown value for ssh.port_forward_method: '{}' on {}", method,
                                 GoStrings(prev->Host_.value_or(std::vector<std::string>{}))));
      }
    }

    // The broker options are set after the proxy command, and a missing broker credential fails
    // the whole config.
    if (h->RequiresBrokerSession) KX_TRY(UseBrokerSession(*entry, info, *h));
    if (noProxyCommands) entry->ProxyCommand.reset();
    out.hosts.push_back(entry);
    prev = entry;
    prevHopConfig = hopConfig;
    alias = hopAlias;
  }
  // User blocks follow the hop entries. Since ssh takes the first value it obtains, hop settings
  // win for their aliases.
  for (const auto& b : user.hosts) out.hosts.push_back(b);

  ExpandTokens(out);
  // Keeps a copy of the config on the client as well as returning it.
  cfg = out;
  auto text = out.String();
  // If serialization fails, the error message is logged in place of the text.
  l.Info("Configuration Prepared", {typed::String("config", text ? *text : text.error().Message())});
  return std::pair<conf::Config, std::string>{std::move(out), alias};
}

}  // namespace kx::localkx::sshto
