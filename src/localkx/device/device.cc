/*
 * Builds the Windows host's device record. `Current` returns a `windevice` over the given options,
 * and `Gather` fills its fields from the `Platform` queries, the configuration reader and the
 * local store. `JSON` and `JSONStable` then serialise what was gathered through one shared
 * encoder. `Gather` always runs `baseGather` first (OS, host, memory, interfaces, SSH host keys,
 * cloud, services, configured values) and then adds either credentials or client security facts,
 * depending on the mode. Several steps write into the shared `configuration_` map, which is
 * serialised in key order. `readHostKeys` turns an sshd_config file into the list of host public
 * keys.
 */
#include "localkx/device/device.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/cleanup.h"
#include "base/errorf.h"
#include "base/json.h"
#include "cachedhttp/tracing.h"
#include "lib/log/logger.h"
#include "lib/ssh/keys.h"
#include "localkx/pki/pki.h"
#include "logsupp/logsupp.h"
#include "version/version.h"

namespace kx::localkx::device {
namespace {

using ojson = nlohmann::ordered_json;

// One interface in the record's form; `baseGather` keeps only the addresses that carry a network
// mask.
struct IfInfo {
  std::string name, mac;
  std::vector<std::string> addrs;
};

// Sorted-key object from a std::map of ordered values.
ojson Sorted(const std::map<std::string, ojson>& m) {
  ojson j = ojson::object();
  // The ordered_json keeps insertion order and the map iterates by key, so keys come out
  // alphabetically: in `os`, for example, "arch" lands before "platform".
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Strips leading and trailing whitespace, and an all-space input gives an empty string. The
// unsigned char cast keeps std::isspace defined for bytes above 127.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The global unicast IPv4 bytes of `ip`, or nothing.
std::optional<std::array<uint8_t, 4>> GlobalUnicastV4(const std::string& ip) {
  std::array<uint8_t, 4> v4{};
  uint8_t v6[16];
  // Dotted IPv4 is tried first. IPv6 text is accepted only when it is IPv4-mapped
  // (::ffff:a.b.c.d), and then its last four bytes are taken.
  if (inet_pton(AF_INET, ip.c_str(), v4.data()) != 1) {
    if (inet_pton(AF_INET6, ip.c_str(), v6) != 1) return std::nullopt;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, 12) != 0) return std::nullopt;
    std::memcpy(v4.data(), v6 + 12, 4);
  }
  bool unspecified = v4 == std::array<uint8_t, 4>{0, 0, 0, 0};
  bool broadcast = v4 == std::array<uint8_t, 4>{255, 255, 255, 255};
  bool loopback = v4[0] == 127;
  bool multicast = v4[0] >= 224 && v4[0] <= 239;
  bool link_local = v4[0] == 169 && v4[1] == 254;
  if (unspecified || broadcast || loopback || multicast || link_local) return std::nullopt;
  return v4;
}

// Fields are written only by `Gather` and its helpers and are read by `Encode`, so JSON taken
// before any gather encodes empty values.
class windevice final : public Device {
 public:
  explicit windevice(Options o) : opts_(std::move(o)) {
    // A null platform falls back to the process-wide `DefaultPlatform`, so `platform_` is never
    // null after construction. The pointer is not owned, and the platform must outlive the record.
    platform_ = opts_.platform ? opts_.platform : &DefaultPlatform();
  }

  // Depends only on the detected cloud. It is false in client mode and whenever no detector
  // answered.
  bool CanAutoEnroll() const override { return cloud_ && cloud_->CanAutoEnroll(); }

  std::shared_ptr<CloudMetadataReader> CloudMetadata() const override {
    if (!cloud_) return nullptr;
    // `CloudInfo::CloudMetadata` returns a `Result`, and any error collapses to a null reader
    // here.
    auto md = cloud_->CloudMetadata();
    return md ? *md : nullptr;
  }

  Result<void> Gather(const Context& parent, GatherMode mode) override {
    cachedhttp::ScopedSpan span(parent, "device.Gather");
    const Context& ctx = span.ctx();
    // `baseGather` must succeed before anything mode-specific runs. Its failure, like a failure in
    // server credentials, marks the span and is returned as is.
    if (auto s = baseGather(ctx, mode); !s) {
      log::WithField("error", s.error()).Error("Windows base detection failed");
      span.SetError(true);
      return s;
    }
    if (mode == GatherMode::kServer) {
      if (auto s = hostCredentials(ctx, mode); !s) {
        log::WithField("error", s.error()).Error("Windows Kestrix Broker detection failed");
        span.SetError(true);
        return s;
      }
    }
    if (mode == GatherMode::kClient) {
      auto bl = platform_->BitLocker();
      // A BitLocker query error does not fail the gather: it is logged and recorded as false. The
      // WSC facts below are instead left out when their query fails.
      configuration_["windows_bitlocker_enabled"] = bl ? *bl : false;
      if (!bl) log::WithField("error", bl.error()).Error("Windows Bitlocker detection failed");
      gatherWscFacts();
    }
    return Ok();
  }

  // Both forms share `Encode` and differ only in the uptime value, so two records gathered at
  // different times match in stable form when nothing else changed.
  std::string JSON() const override { return Encode(uptime_); }
  std::string JSONStable() const override { return Encode(0); }

 private:
  Result<void> baseGather(const Context& parent, GatherMode mode) {
    // An unset mode is a caller's bug, not a runtime condition.
    assert(mode != GatherMode::kUnset && "device-info gather mode is Unset");
    // The assert stops debug builds; builds without asserts still get an error return instead of
    // gathering with no mode.
    if (mode == GatherMode::kUnset) return Error("device-info gather mode is Unset");
    // The 30-second bound covers cloud detection and gateway credential loading below. `cancel`
    // runs on every return through the `Cleanup`.
    auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(30));
    Cleanup release([&cancel] { cancel(); });

    version_ = version::Version();
    // `mem_` and `network_` are reset here, but `configuration_` is not, so keys from an earlier
    // gather on the same record stay.
    mem_ = 0;
    network_.clear();
    auto os = OSInfo();
    if (!os) {
      log::WithField("err", os.error()).Error("Error in bd.OSInfo");
      return os.error();
    }
    os_ = std::move(*os);
    // The key appears only while suppression is active; otherwise it is absent rather than false.
    if (logsupp::Activated()) configuration_["log_suppression_active"] = true;

    auto host = platform_->Hostname();
    // Uptime is queried only once the host name is known. Whichever of the two failed first is the
    // error logged and returned.
    auto up = host ? platform_->UptimeSeconds() : Result<uint64_t>(host.error());
    if (!host || !up) {
      Error e = host ? up.error() : host.error();
      log::WithField("err", e).Error("Error in host.Info");
      return e;
    }
    hostname_ = *host;
    uptime_ = *up;
    auto mem = platform_->TotalMemory();
    if (!mem) {
      log::WithField("err", mem.error()).Error("Error in mem.Virtual");
      return mem.error();
    }
    mem_ = *mem;
    auto ifs = platform_->Interfaces();
    if (!ifs) {
      log::WithField("err", ifs.error()).Error("Error in net.Interfaces");
      return ifs.error();
    }
    // The full list is kept for `fillAccessInterface`, while `network_` holds the trimmed record
    // form.
    interfaces_ = *ifs;
    for (const auto& i : *ifs) {
      IfInfo info{i.name, i.mac, {}};
      for (const auto& a : i.addrs) {
        if (a.has_mask) info.addrs.push_back(a.ip);
      }
      network_.push_back(std::move(info));
    }

    std::string sshd = platform_->SSHDConfigPath();
    // Host keys are read only when the sshd config file opens; otherwise `sshd_host_keys` is
    // absent. When it does open, the key is set even if no key file is found.
    if (std::ifstream(sshd).good()) {
      configuration_["sshd_host_keys"] = readHostKeys(sshd);
    }
    // Client mode skips cloud detection, leaving `cloud_` empty.
    if (mode == GatherMode::kServer || mode == GatherMode::kGateway) {
      cloud_ = detectCloudInfo(ctx, mode, *platform_);
    }
    // Decides whether `Encode` writes a services array or a JSON null.
    has_services_ = mode == GatherMode::kServer;
    if (has_services_) services_ = DetectServices(mode);
    if (opts_.Viper) {
      const ConfigReader& v = *opts_.Viper;
      // Without a config reader none of these fields is touched. With one, an absent key reads as
      // an empty value.
      alt_names_ = v.GetStringSlice("AltNames");
      bastion_ = v.GetString("Bastion");
      canonical_name_ = v.GetString("CanonicalName");
      access_address_ = v.GetString("AccessAddress");
      // Runs after AccessAddress is read, so a configured address takes priority over the
      // interface lookup.
      if (mode == GatherMode::kServer) fillAccessInterface();
      labels_.clear();
      // Each label key gets the "kxtd." prefix, so Labels {env: prod} becomes "kxtd.env": "prod".
      for (const auto& [k, val] : v.GetStringMapString("Labels")) labels_["kxtd." + k] = val;
    }
    if (mode == GatherMode::kGateway) {
      // Gateway credentials load at the end of `baseGather`, whereas server credentials load in
      // `Gather` after it. A load failure fails the gather in both cases.
      if (auto s = hostCredentials(ctx, mode); !s) {
        log::WithField("error", s.error()).Error("ZNA Gateway Listener PKI detection failed");
        return s;
      }
    }
    return Ok();
  }

  Result<ojson> OSInfo() {
    // Errors from ProductName, ProductType and Version propagate, while a missing CSDVersion is
    // skipped. For example, "Windows Server 2022 Datacenter" plus "Service Pack 1" becomes
    // "Microsoft Windows Server 2022 Datacenter Service Pack 1".
    KX_ASSIGN_OR_RETURN(std::string name, platform_->ProductName());
    if (!name.starts_with("Microsoft")) name = "Microsoft " + name;
    if (auto csd = platform_->CSDVersion()) name += " " + *csd;
    KX_ASSIGN_OR_RETURN(uint32_t type, platform_->ProductType());
    KX_ASSIGN_OR_RETURN(OSVersion ver, platform_->Version());
    // Product types 1, 2 and 3 map to family names, and any other value gives an empty family.
    std::string family = type == 1 ? "Standalone Workstation" : type == 2 ? "Server (Domain Controller)"
                         : type == 3 ? "Server" : "";
    // The fixed arch and type entries do not depend on any host query.
    std::map<std::string, ojson> m = {
        {"platform", name},
        {"platform_family", family},
        {"release", fmt::format("{}.{}.{} Build {}", ver.major, ver.minor, ver.build, ver.build)},
        {"arch", "x86_64"},
        {"type", "windows"},
    };
    return Sorted(m);
  }

  std::vector<Service> DetectServices(GatherMode mode) const {
    std::vector<Service> out;
    // Only server mode lists services. RDP is always present, and a platform port of 0 becomes
    // 3389.
    if (mode != GatherMode::kServer) return out;
    int rdp = platform_->RDPPort();
    out.push_back({"rdp", rdp == 0 ? 3389 : rdp});
    // The broker is listed unless DisableBroker is set. Its port comes from BrokerAccessPort, and
    // a 0 (key unset, or no reader at all) makes `Encode` omit the port.
    bool disable_broker = opts_.Viper && opts_.Viper->GetBool("DisableBroker");
    if (!disable_broker) {
      out.push_back({"broker", opts_.Viper ? static_cast<int>(opts_.Viper->GetInt("BrokerAccessPort")) : 0});
    }
    return out;
  }

  void fillAccessInterface() {
    // Runs only when no AccessAddress was configured and AccessInterface is set.
    if (!access_address_.empty() || !opts_.Viper) return;
    std::string want = opts_.Viper->GetString("AccessInterface");
    if (want.empty()) return;
    auto it = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const NetInterface& i) { return i.name == want; });
    if (it == interfaces_.end()) {
      // An unknown interface name is logged and leaves `access_address_` empty, so `Encode` omits
      // the key.
      log::WithFields({{"err", Error("route ip+net: no such network interface")}, {"AccessInterface", want}})
          .Error("AccessInterface: Error retrieving interface");
      return;
    }
    std::vector<std::array<uint8_t, 4>> kept;
    for (const auto& a : it->addrs) {
      if (!a.has_mask) continue;
      if (auto v4 = GlobalUnicastV4(a.ip)) kept.push_back(*v4);
    }
    if (kept.empty()) return;
    std::sort(kept.begin(), kept.end());
    access_address_ = fmt::format("{}.{}.{}.{}", kept[0][0], kept[0][1], kept[0][2], kept[0][3]);
  }

  Result<void> hostCredentials(const Context& ctx, GatherMode mode) {
    cachedhttp::ScopedSpan span(ctx, mode == GatherMode::kServer ? "device.broker_creds" : "device.gateway_host_creds");
    // With no store nothing is recorded and the call succeeds. Stored credentials that are absent
    // (an empty optional) also succeed silently.
    if (!opts_.Store) return Ok();
    auto creds = pki::New(opts_.Store, mode).LoadCredentials(mode);
    if (!creds) {
      span.SetError(true);
      return creds.error();
    }
    if (!creds->has_value()) return Ok();
    if (mode == GatherMode::kServer) {
      // Server mode records a one-element certificate list, while gateway mode records a single
      // PEM string under a different key.
      configuration_["broker_host_certs"] = std::vector<std::string>{(*creds)->Certificate};
    } else {
      configuration_["host_certificate_pem"] = (*creds)->Certificate;
    }
    return Ok();
  }

  void gatherWscFacts() {
    // Each entry pairs a record key with a `Platform` member-function pointer and a log message.
    // The queries are independent, so one failure leaves out only its own key.
    struct Fact {
      const char* key;
      Result<bool> (Platform::*query)();
      const char* failure;
    } facts[] = {
        {"windows_firewall_healthy", &Platform::FirewallHealth, "WSC Firewall health detection failed"},
        {"windows_autoupdate_healthy", &Platform::AutoUpdateHealth, "WSC Auto-Update health detection failed"},
        {"windows_antivirus_healthy", &Platform::AntiVirusHealth, "WSC Anti-Virus health detection failed"},
        {"windows_antispyware_healthy", &Platform::AntiSpywareHealth, "WSC Anti-Spyware health detection failed"},
    };
    for (const auto& f : facts) {
      auto r = (platform_->*f.query)();
      if (r) {
        configuration_[f.key] = *r;
      } else {
        log::WithField("error", r.error()).Error(f.failure);
      }
    }
  }

  // Keys appear in insertion order. alt_names, access_address and labels are omitted when empty,
  // cloud when nothing was detected, and a service's port when it is 0, e.g. {"type":"broker"}.
  std::string Encode(uint64_t uptime) const {
    ojson j = ojson::object();
    j["hostname"] = hostname_;
    j["bastion"] = bastion_;
    j["canonical_name"] = canonical_name_;
    if (!alt_names_.empty()) j["alt_names"] = alt_names_;
    if (!access_address_.empty()) j["access_address"] = access_address_;
    j["norvek_version"] = version_;
    j["uptime"] = uptime;
    j["os"] = os_;
    ojson network = ojson::array();
    for (const auto& i : network_) {
      ojson e = ojson::object();
      e["name"] = i.name;
      e["mac"] = i.mac;
      e["addrs"] = i.addrs;
      // Writes an explicit empty array for interfaces without addresses, as the loopback entry in
      // the tests shows.
      if (i.addrs.empty()) e["addrs"] = ojson::array();
      network.push_back(std::move(e));
    }
    // The machine keys are sorted, so mem precedes network.
    j["machine"] = Sorted({{"mem", mem_}, {"network", std::move(network)}});
    j["configuration"] = Sorted(configuration_);
    if (cloud_) {
      ojson c = ojson::object();
      c["provider"] = cloud_->Provider;
      // `DetailsJSON` is embedded as parsed JSON, not as a quoted string.
      c["instance_details"] = ojson::parse(cloud_->DetailsJSON);
      j["cloud"] = std::move(c);
    }
    if (has_services_) {
      ojson s = ojson::array();
      for (const auto& svc : services_) {
        ojson e = ojson::object();
        e["type"] = svc.type;
        if (svc.port != 0) e["port"] = svc.port;
        s.push_back(std::move(e));
      }
      j["services"] = std::move(s);
    } else {
      j["services"] = nullptr;
    }
    if (!labels_.empty()) {
      std::map<std::string, ojson> l(labels_.begin(), labels_.end());
      j["labels"] = Sorted(l);
    }
    // A serialisation failure becomes the empty string, which callers of `JSON` take as the
    // failure signal.
    try {
      return WriteJSON(j);
    } catch (const std::exception&) {
      return "";
    }
  }

  Options opts_;
  // Not owned; it is set in the constructor from the options or the default platform.
  Platform* platform_;
  std::string hostname_, bastion_, canonical_name_, access_address_, version_;
  std::vector<std::string> alt_names_;
  uint64_t uptime_ = 0;
  uint64_t mem_ = 0;
  ojson os_ = ojson::object();
  std::vector<IfInfo> network_;
  std::vector<NetInterface> interfaces_;
  // Written by several gather steps; the map order makes the encoded configuration object
  // alphabetical.
  std::map<std::string, ojson> configuration_;
  // Empty means no `cloud` key in the record and no auto-enrolment.
  std::optional<CloudInfo> cloud_;
  bool has_services_ = false;
  std::vector<Service> services_;
  std::map<std::string, std::string> labels_;
};

}  // namespace

// Blank lines and full-line comments are skipped, and trailing comments are cut. The first two
// whitespace fields are taken, and the keyword matches "hostkey" in any case. A line with a
// keyword but no value is ignored.
std::vector<std::string> readHostKeys(const std::string& config_path) {
  std::ifstream in(config_path);
  std::vector<std::string> paths;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (size_t hash = t.find('#'); hash != std::string::npos) t = t.substr(0, hash);
    std::istringstream fields(t);
    std::string key, value;
    if (fields >> key >> value) {
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (key == "hostkey") paths.push_back(value);
    }
  }
  // An unreadable file yields no lines, so it is treated like a config without HostKey and the
  // five default paths are used.
  if (paths.empty()) {
    paths = {"/etc/ssh/ssh_host_key", "/etc/ssh/ssh_host_rsa_key", "/etc/ssh/ssh_host_dsa_key",
             "/etc/ssh/ssh_host_ed25519_key", "/etc/ssh/ssh_host_ecdsa_key"};
  }
  std::vector<std::string> keys;
  // Keys keep the config's order. Each path's ".pub" file is parsed, and missing or unparsable
  // files are skipped. Each key is re-emitted in authorized-keys form with a trailing newline; the
  // tests show the comment field dropped.
  for (const auto& p : paths) {
    std::ifstream pub(p + ".pub");
    if (!pub) continue;
    std::string text((std::istreambuf_iterator<char>(pub)), {});
    auto k = ssh::ParseAuthorizedKey(Trim(text));
    if (!k) continue;
    keys.push_back(k->key.AuthorizedKey() + "\n");
  }
  return keys;
}

// Each call makes a fresh, empty record, so a record is not shared between gathers.
std::unique_ptr<Device> Current(Options opts) { return std::make_unique<windevice>(std::move(opts)); }

}  // namespace kx::localkx::device
