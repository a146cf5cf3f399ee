// Azure classic deployments without IMDS: the wire server found through DHCP
// option 245, its goal state and shared configuration, and the VM id from WMI.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kx::azure::metadata::fabric {

// What the Windows layer answers for this reader.
class HostQueries {
 public:
  virtual ~HostQueries() = default;
  // Non-empty answers of every Ethernet adapter, in arrival order.
  virtual Result<std::vector<std::string>> DhcpGetOptionFromAllInterfaces(const Context& ctx, int option) = 0;
  // The UUID property of each Win32_ComputerSystemProduct instance.
  virtual Result<std::vector<std::string>> ComputerSystemProductUUIDs(const Context& ctx) = 0;
};

struct Metadata {
  std::optional<std::string> VirtualIPv4;  // text form of the address
  std::optional<std::string> DynamicIPv4;
};

// The wire server address (dotted IPv4), or nothing.
Result<std::optional<std::string>> GetFabricAddress(const Context& ctx, HostQueries& host);
Result<Metadata> FetchMetadataFromIp(const Context& ctx, const std::string& ip);
Result<std::string> GetVMID(const Context& ctx, HostQueries& host);

// The shared configuration document's instance facts.
Result<Metadata> parseSharedConfig(std::string_view xml);

// The wire server answers on port 80; tests move it to a loopback port.
void SetWireServerPortForTest(int port);
// The retry client's back-off (1 s .. 5 s); tests shorten it.
void SetBackoffForTest(Duration initial, Duration max);

}  // namespace kx::azure::metadata::fabric
