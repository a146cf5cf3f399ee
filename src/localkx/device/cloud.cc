// Cloud detection: GCE, AWS and Azure asked at once; the first hit wins.
#include <nlohmann/json.hpp>

#include <functional>

#include "aws/metadata/metadata.h"
#include "azure/metadata/metadata.h"
#include "base/json.h"
#include "base/probes.h"
#include "base/text.h"
#include "cachedhttp/tracing.h"
#include "gce/metadata/metadata.h"
#include "lib/log/logger.h"
#include "localkx/device/device.h"

namespace kx::localkx::device {

// Returned by a detector when its cloud is absent. Probes test for it with Is, so an absence is
// never logged as an error.
const Error errCloudNotPresent = Error::Sentinel("cloud not found");

namespace {

using Details = std::map<std::string, nlohmann::ordered_json>;

// Object keys come out sorted whatever the insertion order. For GCE, "external_ip" precedes
// "instance_id" even though it is inserted last.
std::string Encode(const Details& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : d) j[k] = v;  // std::map: keys in byte order
  return WriteJSON(j);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class gceMD final : public CloudMetadataReader {
 public:
  // The instance attribute wins. A failed or empty instance lookup falls back to the project
  // attribute, whose result or error is returned as is.
  Result<std::string> Get(const Context& ctx, const std::string& key) override {
    auto& c = gce::metadata::NewClient();
    auto v = c.InstanceAttributeValue(ctx, key);
    if (v && !v->empty()) return v;
    return c.ProjectAttributeValue(ctx, key);
  }
};

Result<Details> cloudGCE(const Context& parent) {
  cachedhttp::ScopedSpan span(parent, "device.cloud.gce");
  const Context& ctx = span.ctx();
  auto& c = gce::metadata::NewClient();
  // Any of the five required lookups failing aborts detection with that error. Only the identity
  // token and external IP are optional.
  if (!c.OnGCE(ctx)) return errCloudNotPresent;
  Details d;
  KX_ASSIGN_OR_RETURN(std::string id, c.InstanceID(ctx));
  KX_ASSIGN_OR_RETURN(std::string project, c.ProjectID(ctx));
  KX_ASSIGN_OR_RETURN(std::string zone, c.Zone(ctx));
  KX_ASSIGN_OR_RETURN(std::string ip, c.InternalIP(ctx));
  KX_ASSIGN_OR_RETURN(std::string network, c.Get(ctx, "instance/network-interfaces/0/network"));
  d["instance_id"] = id;
  d["project_id"] = project;
  d["zone_id"] = zone;
  d["internal_ip"] = ip;
  d["network"] = network;
  // The audience goes inside a query string, so it is escaped there to keep its ':' and '/' out of
  // the URL syntax.
  std::string audience = std::string("kestrix://") + kEnrollmentAudienceHost;
  auto identity = c.Get(ctx, "instance/service-accounts/default/identity?audience=" + QueryEscape(audience) +
                                 "&format=full");
  if (identity) {
    d["instance_identity"] = *identity;
  } else {
    // A missing identity still yields the key with an empty value, so the encoded details always
    // carry it.
    d["instance_identity"] = "";
    log::WithField("err", identity.error())
        .Info("unable to retrieve GCE instance identity, consider adding a service user to this instance");
  }
  if (auto ext = c.ExternalIP(ctx); ext && !ext->empty()) d["external_ip"] = *ext;
  return d;
}

Result<Details> cloudAWS(const Context& ctx) {
  cachedhttp::ScopedSpan span(ctx, "device.cloud.aws");
  namespace aws = aws::metadata;
  // Returns the absence sentinel when not on AWS. Each of the four required lookups passes its own
  // error through.
  if (!aws::OnAWS()) return errCloudNotPresent;
  KX_ASSIGN_OR_RETURN(aws::Identity id, aws::IdentityDoc());
  KX_ASSIGN_OR_RETURN(std::string sig, aws::InstanceSignature());
  KX_ASSIGN_OR_RETURN(std::string pkcs7, aws::PKCS7InstanceSignature());
  KX_ASSIGN_OR_RETURN(std::vector<aws::Network> nets, aws::Networks());
  Details d;
  d["instance_id"] = id.InstanceId;
  d["account_id"] = id.AccountId;
  d["instance_type"] = id.InstanceType;
  d["region"] = id.Region;
  d["availability_zone"] = id.AvailabilityZone;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& n : nets) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["mac"] = n.MAC;
    // Empty VPC ids and address lists are left out of a network entry rather than written empty.
    if (!n.VPCId.empty()) e["vpc_id"] = n.VPCId;
    if (!n.Addresses.empty()) e["addresses"] = n.Addresses;
    list.push_back(std::move(e));
  }
  d["networks"] = std::move(list);
  // Byte strings travel as standard base64, exactly as received.
  d["identity_document"] = Base64Encode(id.Raw);
  d["identity_signature"] = Base64Encode(sig);
  d["pkcs7_identity_signature"] = Base64Encode(pkcs7);
  if (auto ip = aws::PublicIPv4(); ip && !ip->empty()) d["public_ip_v4"] = *ip;
  return d;
}

Result<Details> cloudAzure(const Context& parent, Platform& platform) {
  cachedhttp::ScopedSpan span(parent, "device.cloud.azure");
  const Context& ctx = span.ctx();
  auto a = azure::metadata::Azure::NewAzure(ctx, platform);
  // A failure to construct the Azure client is reported as absence, and its error is dropped.
  if (!a || !a->onAzure()) return errCloudNotPresent;
  KX_ASSIGN_OR_RETURN(auto md, a->GetMetadata(ctx));
  Details d;
  // Azure metadata keys are copied unchanged; Encode sorts them.
  for (const auto& [k, v] : md) d[k] = v;
  return d;
}

}  // namespace

Result<std::shared_ptr<CloudMetadataReader>> CloudInfo::CloudMetadata() const {
  // Only "gce" has a reader; every other provider gets a not-implemented error.
  if (Provider == "gce") return std::shared_ptr<CloudMetadataReader>(std::make_shared<gceMD>());
  return Error("cloud-metadata: " + Provider + " not implemented");
}

std::optional<CloudInfo> detectCloudInfo(const Context& parent, GatherMode mode, Platform& platform) {
  cachedhttp::ScopedSpan span(parent, "device.cloud.info");
  const Context& ctx = span.ctx();
  // Outside server and gateway modes no probe runs, and no cloud is reported.
  if (mode != GatherMode::kServer && mode != GatherMode::kGateway) return std::nullopt;
  struct cloudInfoDetector {
    std::string provider;
    std::function<Result<Details>(const Context&)> fn;
  };
  std::vector<cloudInfoDetector> detectors = {
      {"gce", cloudGCE},
      {"aws", cloudAWS},
      {"azure", [&platform](const Context& c) { return cloudAzure(c, platform); }},
  };
  // The detectors borrow `platform`: FirstAnswer cancels the losers and joins
  // them before returning.
  std::vector<Probe<std::optional<CloudInfo>>> probes;
  for (auto& d : detectors) {
    // Each probe turns a failure into nullopt, so FirstAnswer sees only successes as answers.
    probes.push_back([&d](const Context& c) -> std::optional<CloudInfo> {
      auto details = d.fn(c);
      if (!details) {
        // Absence is not logged, nor is an error seen after the probe's context ended, as when a
        // losing probe is cancelled.
        if (!Is(details.error(), errCloudNotPresent) && !c.Done()) {
          log::WithFields({{"err", details.error()}, {"cloud", d.provider}}).Warn("cloud detection error");
        }
        return std::nullopt;
      }
      // The provider name goes with its details encoded as sorted JSON.
      return CloudInfo{d.provider, Encode(*details)};
    });
  }
  return FirstAnswer(ctx, probes);
}

}  // namespace kx::localkx::device
