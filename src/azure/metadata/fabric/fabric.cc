/*
 * Reads metadata from the Azure wire server on classic deployments. GetFabricAddress finds the
 * server's address in the DHCP answers. FetchMetadataFromIp first checks that the server lists the
 * wanted protocol version, then follows the goal state to the shared configuration URL and parses
 * the instance's addresses out of it. Port and back-off live in atomics that each new retry client
 * reads, so the test setters apply to every later request.
 */
#include "azure/metadata/fabric/fabric.h"

#include <arpa/inet.h>

#include <atomic>

#include "azure/metadata/fabric/xml.h"
#include "azure/metadata/retry/retry.h"
#include "base/errorf.h"
#include "base/stream.h"
#include "base/text.h"
#include "lib/log/logger.h"

namespace kx::azure::metadata::fabric {
namespace {

std::atomic<int> g_port{80};
std::atomic<int64_t> g_initial_ms{1000};
std::atomic<int64_t> g_max_ms{5000};

// Built fresh for each request, so it picks up the current back-off values; each request makes at
// most 10 attempts.
retry::Client WireClient() {
  retry::Client c;
  c.InitialBackoff = std::chrono::milliseconds(g_initial_ms.load());
  c.MaxBackoff = std::chrono::milliseconds(g_max_ms.load());
  c.MaxAttempts = 10;
  c.Header = {{"x-ms-agent-name", "com.kestrix.metadata"},
              {"x-ms-version", "2012-11-30"},
              {"Content-Type", "text/xml; charset=utf-8"}};
  return c;
}

std::string Base(const std::string& ip) {
  int port = g_port.load();
  // Port 80 is left out of the URL; any other port is joined as host:port.
  return port == 80 ? "http://" + ip : "http://" + JoinHostPort(ip, static_cast<uint16_t>(port));
}

// The canonical text of an IP address, or nothing when it doesn't parse.
std::optional<std::string> ParseIP(std::string_view s) {
  // Canonical text from inet_ntop: for example "0:0:0:0:0:0:0:1" becomes "::1".
  std::string str(s);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, str.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET, buf, out, sizeof out));
  if (inet_pton(AF_INET6, str.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET6, buf, out, sizeof out));
  return std::nullopt;
}

Result<void> assertFabricCompatible(const Context& ctx, const std::string& ip, const std::string& desired) {
  auto body = WireClient().Getf(ctx, "{}/?comp=versions", Base(ip));
  if (!body) return Errorw(body.error(), "failed to fetch versions: {}", body.error().Message());
  // A missing body parses as an empty document.
  auto doc = ParseXml(body->value_or(""));
  if (!doc) return Errorw(doc.error(), "failed to unmarshal response: {}", doc.error().Message());
  if (const XmlElement* sup = (*doc)->Child("Supported")) {
    for (const XmlElement* v : sup->Children("Version")) {
      // Needs an exact text match among the root's Supported/Version children.
      if (v->text == desired) return Ok();
    }
  }
  return Errorf("fabric version {} is not compatible", desired);
}

Result<Metadata> fetchSharedConfig(const Context& ctx, const std::string& ip) {
  auto body = WireClient().Getf(ctx, "{}/machine/?comp=goalstate", Base(ip));
  if (!body) return Errorw(body.error(), "failed to fetch goal state: {}", body.error().Message());
  auto doc = ParseXml(body->value_or(""));
  if (!doc) return Errorw(doc.error(), "failed to unmarshal response: {}", doc.error().Message());
  std::string url;
  const XmlElement* e = doc->get();
  // Walks the goal state one element at a time; once a step is missing, e stays null and url stays
  // empty.
  for (const char* step : {"Container", "RoleInstanceList", "RoleInstance", "Configuration", "SharedConfig"}) {
    e = e ? e->Child(step) : nullptr;
  }
  if (e) url = e->text;
  auto shared = WireClient().Get(ctx, url);
  if (!shared) return Errorw(shared.error(), "failed to fetch shared config: {}", shared.error().Message());
  auto md = parseSharedConfig(shared->value_or(""));
  if (!md) return Errorw(md.error(), "failed to parse shared config: {}", md.error().Message());
  return md;
}

}  // namespace

Result<Metadata> parseSharedConfig(std::string_view xml) {
  KX_ASSIGN_OR_RETURN(auto doc, ParseXml(xml));
  Metadata md;
  std::string want;
  // The wanted instance id comes from Incarnation's instance attribute; without it, want is "" and
  // only an Instance with an empty or absent id matches.
  if (const XmlElement* inc = doc->Child("Incarnation")) want = inc->Attr("instance");
  const XmlElement* instances = doc->Child("Instances");
  // No Instances element gives empty metadata, not an error.
  if (!instances) return md;
  for (const XmlElement* inst : instances->Children("Instance")) {
    if (inst->Attr("id") != want) continue;
    md.DynamicIPv4 = ParseIP(inst->Attr("address"));
    if (const XmlElement* eps = inst->Child("InputEndpoints")) {
      for (const XmlElement* ep : eps->Children("Endpoint")) {
        auto hp = SplitHostPort(ep->Attr("loadBalancedPublicAddress"));
        // Takes the first endpoint that parses as host:port with port 22 or 3389; the break stops
        // at that endpoint even if its host isn't a valid IP.
        if (hp && (hp->second == 22 || hp->second == 3389)) {
          md.VirtualIPv4 = ParseIP(hp->first);
          break;
        }
      }
    }
    // Only the first matching Instance is used.
    break;
  }
  return md;
}

Result<std::optional<std::string>> GetFabricAddress(const Context& ctx, HostQueries& host) {
  auto answers = host.DhcpGetOptionFromAllInterfaces(ctx, 245);
  if (!answers) {
    // Cancellations are passed on without a debug log.
    if (!Is(answers.error(), kErrCanceled)) {
      log::WithField("error", answers.error()).Debug("Error in DhcpGetOptionFromAllInterfaces");
    }
    return answers.error();
  }
  for (const std::string& a : *answers) {
    if (a.size() >= 4) {
      auto b = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(a[i])); };
      return std::optional<std::string>(fmt::format("{}.{}.{}.{}", b(0), b(1), b(2), b(3)));
    }
    log::WithFields({{"error", ""}, {"data", HexEncode(a)}}).Warn("Unexpected results from DHCP Option 245");
  }
  // No usable answer is not an error, just no address.
  return std::optional<std::string>();
}

Result<Metadata> FetchMetadataFromIp(const Context& ctx, const std::string& ip) {
  KX_TRY(assertFabricCompatible(ctx, ip, "2012-11-30"));
  return fetchSharedConfig(ctx, ip);
}

Result<std::string> GetVMID(const Context& ctx, HostQueries& host) {
  auto uuids = host.ComputerSystemProductUUIDs(ctx);
  if (!uuids) {
    log::WithField("error", uuids.error()).Warn("Error querying device info from WMI");
    return uuids.error();
  }
  if (uuids->empty()) {
    log::Warn("No WMI device info found");
    return Error("No WMI device info found");
  }
  // With several products, the first UUID is used.
  return uuids->front();
}

void SetWireServerPortForTest(int port) { g_port = port; }

void SetBackoffForTest(Duration initial, Duration max) {
  // Durations are truncated to whole milliseconds.
  g_initial_ms = std::chrono::duration_cast<std::chrono::milliseconds>(initial).count();
  g_max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(max).count();
}

}  // namespace kx::azure::metadata::fabric
