// Azure VM facts: the Instance Metadata Service when it answers, else the
// classic fabric's wire server.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "azure/metadata/fabric/fabric.h"
#include "base/context.h"
#include "base/error.h"

namespace kx::azure::metadata {

// "Azure not detected"
extern const Error ErrNotOnAzure;

struct IPAddressMetadata {
  std::string PrivateIP, PublicIP;
};
struct InterfaceMetadata {
  std::vector<IPAddressMetadata> IPv4;
  std::string MAC;
};
struct InstanceMetadata {
  std::map<std::string, std::string> ComputeStrings;  // the string members of `compute`
  std::vector<InterfaceMetadata> Interfaces;
};

class Azure {
 public:
  // Never fails in practice: detection failures only mean "not Azure".
  static Result<Azure> NewAzure(const Context& ctx, fabric::HostQueries& host);

  bool onAzure() const { return on_azure_; }
  bool onOldSchoolFabric() const { return on_old_school_fabric_; }

  // Keys vmid, vm_size, location, internal_ip_v4, external_ip_v4, each when known.
  Result<std::map<std::string, std::string>> GetMetadata(const Context& ctx);

 private:
  explicit Azure(fabric::HostQueries* host) : host_(host) {}
  fabric::HostQueries* host_;
  bool on_azure_ = false;
  bool on_old_school_fabric_ = false;
  std::optional<InstanceMetadata> md_;
  std::string fabric_svc_;
};

// "com.kestrix.metadata/<version>"
std::string userAgent();

// Decodes an IMDS answer.
Result<InstanceMetadata> DecodeInstanceMetadata(std::string_view body);

}  // namespace kx::azure::metadata
