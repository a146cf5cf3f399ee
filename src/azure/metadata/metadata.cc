/*
 * Detects Azure and gathers instance facts. NewAzure first tries the instance metadata service
 * over HTTP, each request traced as a span. If that gives no answer, it falls back to looking up a
 * wire server address through the host. GetMetadata then fills vmid, size, location and IPv4
 * addresses from whichever source was found, or returns ErrNotOnAzure.
 */
#include "azure/metadata/metadata.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/errorf.h"
#include "base/json.h"
#include "cachedhttp/tracing.h"
#include "utils/metadata/metaclient.h"
#include "version/version.h"

namespace kx::azure::metadata {

const Error ErrNotOnAzure = Error::Sentinel("Azure not detected");

namespace {

// AZURE_METADATA_HOST is re-read and trimmed on each call; blank or unset gives the default
// address.
std::string Host() {
  const char* h = std::getenv("AZURE_METADATA_HOST");
  std::string_view s = h ? h : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s.empty() ? "169.254.169.254" : std::string(s);
}

// An answer, nothing (any status but 200), or a transport/decode error.
Result<std::optional<InstanceMetadata>> fetchMD(const Context& ctx) {
  utils::metadata::HttpRequest req;
  req.url = "http://" + Host() + "/metadata/instance?api-version=2017-04-02";
  req.headers = {{"User-Agent", userAgent()}, {"Metadata", "true"}};
  cachedhttp::ScopedSpan span(ctx, "azure.metadata.request");
  span.SetTag("span.kind", std::string("client"));
  span.SetTag("http.url", req.url);
  span.SetTag("http.method", std::string("GET"));
  auto r = utils::metadata::MetaClient().Do(span.ctx(), req);
  if (!r) {
    std::optional<Error> why = ctx.Err();
    // Cancellation, whether of the caller's context or of the request, is not marked as a span
    // error.
    span.SetError(!(why && Is(*why, kErrCanceled)) && !Is(r.error(), kErrCanceled));
    return r.error();
  }
  span.SetTag("http.status_code", static_cast<int64_t>(r->status));
  if (r->status != 200) {
    span.SetError(true);
    // A non-200 answer means "no metadata", not an error, so detection falls through to the fabric
    // check.
    return std::optional<InstanceMetadata>();
  }
  auto md = DecodeInstanceMetadata(r->body);
  if (!md) {
    span.SetError(true);
    return md.error();
  }
  return std::optional<InstanceMetadata>(std::move(*md));
}

std::optional<InstanceMetadata> getAzureMD(const Context& parent) {
  cachedhttp::ScopedSpan span(parent, "azure.metadata.via-http");
  // A child context for this one fetch; cancel releases it right after.
  auto [c, cancel] = WithCancel(span.ctx());
  auto r = fetchMD(c);
  cancel();
  // Transport and decode errors are both treated as "no answer".
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

std::string userAgent() { return "com.kestrix.metadata/" + version::Version(); }

Result<InstanceMetadata> DecodeInstanceMetadata(std::string_view body) {
  try {
    KX_ASSIGN_OR_WRAP(auto j, ParseJSON(body), "decode instance metadata");
    InstanceMetadata md;
    if (!j.is_object()) return Error("json: cannot decode a non-object into InstanceMetadata");
    if (auto c = j.find("compute"); c != j.end() && c->is_object()) {
      for (auto it = c->begin(); it != c->end(); ++it) {
        // Only string-valued compute fields are kept; numbers, objects and the rest are dropped.
        if (it->is_string()) md.ComputeStrings[it.key()] = it->get<std::string>();
      }
    }
    auto n = j.find("network");
    if (n != j.end() && n->is_object()) {
      auto ifs = n->find("interface");
      if (ifs != n->end() && ifs->is_array()) {
        for (const auto& i : *ifs) {
          InterfaceMetadata im;
          if (auto mac = i.find("macAddress"); mac != i.end() && mac->is_string()) im.MAC = *mac;
          auto v4 = i.find("ipv4");
          if (v4 != i.end() && v4->is_object()) {
            auto addrs = v4->find("ipaddress");
            if (addrs != v4->end() && addrs->is_array()) {
              for (const auto& a : *addrs) {
                IPAddressMetadata ip;
                if (auto p = a.find("privateIpAddress"); p != a.end() && p->is_string()) ip.PrivateIP = *p;
                if (auto p = a.find("publicIpAddress"); p != a.end() && p->is_string()) ip.PublicIP = *p;
                // An address entry with neither field is still appended, with both strings empty.
                im.IPv4.push_back(ip);
              }
            }
          }
          md.Interfaces.push_back(std::move(im));
        }
      }
    }
    return md;
  } catch (const nlohmann::json::exception& e) {
    return Errorf("decode instance metadata: {}", e.what());
  }
}

Result<Azure> Azure::NewAzure(const Context& parent, fabric::HostQueries& host) {
  cachedhttp::ScopedSpan span(parent, "azure.metadata.detect");
  const Context& ctx = span.ctx();
  Azure a(&host);
  if (auto md = getAzureMD(ctx)) {
    a.on_azure_ = true;
    a.md_ = std::move(md);
    return a;
  }
  // A fabric lookup error is dropped: the record just stays marked off Azure, and NewAzure still
  // returns a non-error result.
  auto addr = fabric::GetFabricAddress(ctx, host);
  if (addr && addr->has_value()) {
    a.on_azure_ = true;
    a.on_old_school_fabric_ = true;
    a.fabric_svc_ = **addr;
  }
  return a;
}

Result<std::map<std::string, std::string>> Azure::GetMetadata(const Context& ctx) {
  if (!on_azure_) return ErrNotOnAzure;
  std::map<std::string, std::string> out;
  if (on_old_school_fabric_) {
    KX_ASSIGN_OR_RETURN(fabric::Metadata md, fabric::FetchMetadataFromIp(ctx, fabric_svc_));
    if (md.DynamicIPv4) out["internal_ip_v4"] = *md.DynamicIPv4;
    if (md.VirtualIPv4) out["external_ip_v4"] = *md.VirtualIPv4;
    // A VM id failure leaves out vmid instead of failing the call.
    if (auto id = fabric::GetVMID(ctx, *host_)) out["vmid"] = *id;
    return out;
  }
  // Maps the output key to the compute field it comes from; absent fields are skipped.
  for (auto [key, src] : {std::pair{"vmid", "vmId"}, {"vm_size", "vmSize"}, {"location", "location"}}) {
    auto it = md_->ComputeStrings.find(src);
    if (it != md_->ComputeStrings.end()) out[key] = it->second;
  }
  bool have_private = false, have_public = false;
  for (const auto& i : md_->Interfaces) {
    for (const auto& ip : i.IPv4) {
      // Private and public addresses are chosen separately across all interfaces: a private-only
      // first interface and a public-only second one give both keys.
      if (!have_private && !ip.PrivateIP.empty()) {
        out["internal_ip_v4"] = ip.PrivateIP;
        have_private = true;
      }
      if (!have_public && !ip.PublicIP.empty()) {
        out["external_ip_v4"] = ip.PublicIP;
        have_public = true;
      }
      if (have_private && have_public) return out;
    }
  }
  return out;
}

}  // namespace kx::azure::metadata
