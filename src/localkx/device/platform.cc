// The device record's view of this host: Windows facts through the Windows
// layer, and this machine's own host name, uptime, memory and interfaces.
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <arpa/inet.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/errorf.h"
#include "base/oserror.h"
#include "lib/log/logger.h"
#include "kxtshared/kxtshared.h"
#include "localkx/device/device.h"
#include "xsys/xwin/folders.h"
#include "xsys/xwin/hostfacts.h"
#include "xsys/xwin/registry.h"

namespace kx::localkx::device {
namespace {

constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

class HostPlatform final : public Platform {
 public:
  Result<std::vector<std::string>> DhcpGetOptionFromAllInterfaces(const Context& ctx, int option) override {
    return xsys::xwin::DhcpGetOptionFromAllInterfaces(ctx, static_cast<uint32_t>(option));
  }
  Result<std::vector<std::string>> ComputerSystemProductUUIDs(const Context&) override {
    return xsys::xwin::ComputerSystemProductUUIDs();
  }
  Result<std::string> ProductName() override {
    return xsys::xwin::ReadStringValue(xsys::xwin::HKEY_LOCAL_MACHINE, kCurrentVersion, "ProductName");
  }
  std::optional<std::string> CSDVersion() override {
    auto v = xsys::xwin::ReadStringValue(xsys::xwin::HKEY_LOCAL_MACHINE, kCurrentVersion, "CSDVersion");
    if (!v) return std::nullopt;
    return *v;
  }
  Result<uint32_t> ProductType() override {
    KX_ASSIGN_OR_RETURN(auto v, xsys::xwin::GetVersion());
    return v.ProductType;
  }
  Result<OSVersion> Version() override {
    KX_ASSIGN_OR_RETURN(auto v, xsys::xwin::GetVersion());
    return OSVersion{v.MajorVersion, v.MinorVersion, v.BuildNumber};
  }
  Result<std::string> Hostname() override {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return ErrnoError("hostname", errno);
    std::string h = buf;
    return h.substr(0, h.find('.'));
  }
  Result<uint64_t> UptimeSeconds() override {
    std::ifstream in("/proc/uptime");
    double up = 0;
    if (!(in >> up)) return Error("uptime: cannot read /proc/uptime");
    return static_cast<uint64_t>(up);
  }
  Result<uint64_t> TotalMemory() override {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return ErrnoError("sysinfo", errno);
    return static_cast<uint64_t>(si.totalram) * si.mem_unit;
  }
  Result<std::vector<NetInterface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return ErrnoError("route ip+net", errno);
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
    std::vector<NetInterface> out;
    std::map<std::string, size_t> index;
    auto entry = [&](const char* name) -> NetInterface& {
      auto it = index.find(name);
      if (it != index.end()) return out[it->second];
      index[name] = out.size();
      out.push_back(NetInterface{name, "", {}});
      return out.back();
    };
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      NetInterface& ni = entry(a->ifa_name);
      if (!a->ifa_addr) continue;
      int fam = a->ifa_addr->sa_family;
      if (fam == AF_PACKET) {
        auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
        std::string mac;
        for (int i = 0; i < ll->sll_halen; ++i) mac += fmt::format("{}{:02x}", i ? ":" : "", ll->sll_addr[i]);
        if (mac != "00:00:00:00:00:00") ni.mac = mac;
      } else if (fam == AF_INET || fam == AF_INET6) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* src = fam == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
        inet_ntop(fam, src, buf, sizeof buf);
        ni.addrs.push_back({buf, a->ifa_netmask != nullptr});
      }
    }
    return out;
  }
  int RDPPort() override {
    auto v = xsys::xwin::ReadIntegerValue(xsys::xwin::RdpPortNumber);
    if (!v) {
      log::WithField("error", v.error()).Debug("failed to read RDP Port number from registry");
      return 0;
    }
    if (*v < 2 || *v > 65534) {
      log::WithField("port", *v).Debug("failed to read RDP Port number: got weird number");
      return 0;
    }
    return static_cast<int>(*v);
  }
  Result<bool> BitLocker() override { return kxtshared::GetBitLockerProtectionStatus(); }
  Result<bool> FirewallHealth() override { return xsys::xwin::GetFirewallHealth(); }
  Result<bool> AutoUpdateHealth() override { return xsys::xwin::GetAutoUpdateHealth(); }
  Result<bool> AntiVirusHealth() override { return xsys::xwin::GetAntiVirusHealth(); }
  Result<bool> AntiSpywareHealth() override { return xsys::xwin::GetAntiSpywareHealth(); }
  std::string SSHDConfigPath() override {
    // "/etc/ssh/sshd_config" on Windows is rooted at the current drive.
    return (std::filesystem::path(xsys::xwin::DriveRoot()) / "etc" / "ssh" / "sshd_config").string();
  }
};

}  // namespace

Platform& DefaultPlatform() {
  static HostPlatform p;
  return p;
}

}  // namespace kx::localkx::device
