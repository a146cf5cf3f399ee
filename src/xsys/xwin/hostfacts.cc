/*
 * Reads host facts from winsim: DHCP options, adapters, Security Center health, the computer name
 * and OS version, and applies service failure actions. Most calls resolve their export with a
 * LazyProc first, so a missing export fails before winsim is asked. DhcpGetOptionFromAllInterfaces
 * runs DhcpGetOption on every adapter that getInterfaceNames returns, each in its own probe under
 * one deadline. Security Center presence is checked once per process and kept in a shared
 * WscState; every health getter depends on it.
 */
#include "xsys/xwin/hostfacts.h"

#include <memory>
#include <mutex>

#include "base/cleanup.h"
#include "base/errorf.h"
#include "base/probes.h"
#include "lib/log/logger.h"
#include "lib/winsim/facts.h"
#include "lib/winsim/services.h"
#include "xsys/xwin/syscall.h"

namespace kx::xsys::xwin {

const Error ErrDhcpResponseTooBig = Error::Sentinel("Unexpectedly large response from DHCP!");

namespace {

constexpr LazyProc procDhcpRequestParams("Dhcpcsvc.dll", "DhcpRequestParams");
constexpr LazyProc procGetAdaptersAddresses("iphlpapi.dll", "GetAdaptersAddresses");
constexpr LazyProc procGetComputerNameExW("kernel32.dll", "GetComputerNameExW");
constexpr LazyProc procChangeServiceConfig2W("advapi32.dll", "ChangeServiceConfig2W");
constexpr LazyProc procGetVersionExW("kernel32.dll", "GetVersionExW");
// Largest answer accepted, in bytes; anything longer is treated as APIENTRY_ERROR_MORE_DATA.
constexpr size_t kDhcpBuffer = 2048;
// Result code paired with the "wscapi.dll not found" error whenever Security Center is absent.
constexpr HRESULT kWscMissing = 1337;

struct WscState {
  std::once_flag once;
  // Read only after call_once returns, which orders the write before every read.
  bool present = false;  // written once under `once`
};

WscState& Wsc() {
  // Never freed, so the state survives static destruction and one flag serves the whole process.
  static WscState* s = new WscState;
  return *s;
}

}  // namespace

Result<std::vector<std::string>> DhcpGetOptionFromAllInterfaces(const Context& parent, uint32_t option) {
  KX_ASSIGN_OR_RETURN(std::vector<std::string> names, getInterfaceNames());
  // The deadline is derived from `parent`, so cancelling the caller also stops the probes; the
  // cleanup releases the timer on every return.
  auto [ctx, cancel] = WithTimeout(parent, dhcpTimeout);
  Cleanup cancel_on_return([&cancel] { cancel(); });
  std::vector<Probe<std::string>> probes;
  for (const auto& name : names) {
    // A failing probe becomes an empty answer. Its warning is logged only while the context is
    // live, so a timeout or cancellation does not log one warning per adapter.
    probes.push_back([&name, option](const Context& c) {
      auto answer = DhcpGetOption(c, name, option);
      if (answer) return std::move(*answer);
      if (!c.Done()) log::WithFields({{"name", name}, {"error", answer.error()}}).Warn("Error in DHCPGetOption");
      return std::string();
    });
  }
  std::vector<std::string> kept;
  size_t answered = 0;
  RunProbes<std::string>(ctx, probes, [&](std::string& answer) {
    if (ctx.Done()) return true;  // given up: what a cancelled probe returns does not count
    ++answered;
    // Empty answers still count as answered but are not kept, so `answered` is the number of
    // adapters that replied before the deadline.
    if (!answer.empty()) kept.push_back(std::move(answer));
    return false;
  });
  // Only the caller's cancellation is an error. Hitting dhcpTimeout returns whatever arrived, plus
  // a single warning.
  if (parent.Done()) return kErrCanceled;
  if (answered < names.size()) log::Warn("Timeout waiting for DhcpGetOptionFromAllInterfaces");
  return kept;
}

Result<std::string> DhcpGetOption(std::string_view adapter, uint32_t option) {
  return DhcpGetOption(Context::Background(), adapter, option);
}

Result<std::string> DhcpGetOption(const Context& ctx, std::string_view adapter, uint32_t option) {
  KX_TRY(UTF16FromString(adapter));
  KX_TRY(procDhcpRequestParams.Find());
  auto answer = winsim::Facts().DhcpRequestParams(ctx, adapter, option);
  uint32_t status = 0;
  if (!answer) {
    // An error without a system code is returned unchanged; a coded one goes through the same
    // status checks as the size limit.
    auto code = ErrnoOf(answer.error());
    if (!code) return answer.error();
    status = *code;
  } else if (answer->size() > kDhcpBuffer) {
    status = APIENTRY_ERROR_MORE_DATA;
  }
  if (status == APIENTRY_ERROR_MORE_DATA) return ErrDhcpResponseTooBig;
  if (status != 0) {
    log::WithFields({{"interface", adapter}, {"errorCode", status}, {"option", option}}).Warn("Error getting DHCP Option");
    // Other codes are logged and formatted, for example "DhcpRequestParams Error 31".
    return Errorf("DhcpRequestParams Error {}", status);
  }
  return *answer;
}

Result<std::vector<AdapterAddress>> adapterAddresses() {
  // Both steps are grouped so that either failure gets the "getadaptersaddresses" prefix.
  auto facts = [&]() -> Result<winsim::HostFacts> {
    KX_TRY(procGetAdaptersAddresses.Find());
    return winsim::Facts().Get();
  }();
  if (!facts) return facts.error().Wrap("getadaptersaddresses");
  std::vector<AdapterAddress> out;
  for (const auto& a : facts->adapters) out.push_back(AdapterAddress{a.name, a.description, a.type, a.ipv4});
  return out;
}

Result<std::vector<std::string>> getInterfaceNames() {
  KX_ASSIGN_OR_RETURN(auto adapters, adapterAddresses());
  std::vector<std::string> out;
  // Keeps only adapters of IfType 6, the Ethernet adapters the DHCP query covers; a Wi-Fi adapter
  // is skipped.
  for (const auto& a : adapters)
    if (a.IfType == 6) out.push_back(ANSIPtrToString(a.AdapterName.c_str()));
  return out;
}

std::pair<HRESULT, Result<void>> WscGetSecurityProviderHealth(uint16_t provider, uint32_t* health) {
  WscState& wsc = Wsc();
  // Presence is decided on the first call and never again: a failed lookup counts as absent, and
  // later changes to the host are not seen.
  std::call_once(wsc.once, [&] {
    auto present = winsim::Facts().DllPresent("Wscapi.dll");
    wsc.present = present && *present;
  });
  if (!wsc.present) return {kWscMissing, Error("wscapi.dll not found")};
  auto h = winsim::Facts().SecurityProviderHealth(provider);
  if (!h) {
    auto code = ErrnoOf(h.error());
    // A 126 (ERROR_MOD_NOT_FOUND in dll.h) from the call is reported as if the DLL were absent.
    if (code && *code == 126) return {kWscMissing, Error("wscapi.dll not found")};
    // Other failures carry their code, or E_FAIL without one, as the result with an Ok error, so
    // callers see them only through the result.
    return {code ? *code : 0x80004005u, Ok()};  // E_FAIL
  }
  *health = *h;
  return {S_OK, Ok()};
}

Result<uint32_t> getSecurityProviderHealth(uint16_t provider) {
  uint32_t health = WSC_SECURITY_PROVIDER_HEALTH_POOR;
  auto [result, err] = WscGetSecurityProviderHealth(provider, &health);
  // The pair's error wins over the result code, and a non-S_OK result becomes a hex-formatted
  // error such as 0x80004005.
  if (!err) return err.error();
  if (result != S_OK) return Errorf("WscGetSecurityProviderHealth = HRESULT {:#x}", result);
  return health;
}

namespace {

// Only HEALTH_GOOD counts as healthy; NOTMONITORED, POOR and SNOOZE all give false.
Result<bool> isHealthy(uint16_t provider) {
  KX_ASSIGN_OR_RETURN(uint32_t health, getSecurityProviderHealth(provider));
  return health == WSC_SECURITY_PROVIDER_HEALTH_GOOD;
}

}  // namespace

Result<bool> GetFirewallHealth() { return isHealthy(WSC_SECURITY_PROVIDER_FIREWALL); }
Result<bool> GetAutoUpdateHealth() { return isHealthy(WSC_SECURITY_PROVIDER_AUTOUPDATE_SETTINGS); }
Result<bool> GetAntiVirusHealth() { return isHealthy(WSC_SECURITY_PROVIDER_ANTIVIRUS); }
Result<bool> GetAntiSpywareHealth() { return isHealthy(WSC_SECURITY_PROVIDER_ANTISPYWARE); }

Result<std::string> PhysicalNetBIOSName() {
  KX_TRY(procGetComputerNameExW.Find());
  KX_ASSIGN_OR_RETURN(auto facts, winsim::Facts().Get());
  return facts.computer_name;
}

Result<void> ServiceApplyFailureActions(std::string_view service, const ServiceFailureActions& actions) {
  KX_TRY(procChangeServiceConfig2W.Find());
  winsim::FailureActions fa;
  fa.reset_period = actions.ResetPeriod;
  // Each action's type and delay in milliseconds are copied in order; the reset period stays in
  // seconds.
  for (const auto& a : actions.Actions) fa.actions.push_back(winsim::ScAction{a.Type, a.Delay});
  return winsim::ServiceManager().SetFailureActions(service, fa);
}

Result<OSVersionInfo> GetVersion() {
  KX_TRY(procGetVersionExW.Find());
  KX_ASSIGN_OR_RETURN(auto facts, winsim::Facts().Get());
  return OSVersionInfo{facts.os.major, facts.os.minor, facts.os.build, facts.os.product_type};
}

}  // namespace kx::xsys::xwin
