/*
 * Keeps the simulated host's facts (OS version, network adapters with DHCP options,
 * security-center health, memory, BitLocker state and missing DLLs) in the "host" state document
 * and answers the API queries built on them. FromJson and ToJson convert between HostFacts and
 * JSON. Get and Set wrap them in a read or write Locked call. Each query takes a snapshot through
 * Get before deciding, and DllPresent first tries a read without the lock.
 */
#include "lib/winsim/facts.h"

#include <chrono>
#include <thread>

#include "lib/winsim/codes.h"
#include "lib/winsim/store.h"

namespace kx::winsim {

using internal::EqualFold;
using internal::json;
using internal::State;

namespace {

// The defaults for missing fields are OS 10.0 build 19045, product type 3, adapter type 6,
// security center present and the BitLocker library absent.
HostFacts FromJson(const json& h) {
  HostFacts f;
  f.computer_name = h.value("computer_name", "");
  f.dns_hostname = h.value("dns_hostname", "");
  // value() with an object default gives a copy, so a missing "os" reads as all defaults.
  const json os = h.value("os", json::object());
  f.os.major = os.value("major", 10u);
  f.os.minor = os.value("minor", 0u);
  f.os.build = os.value("build", 19045u);
  f.os.product_type = os.value("product_type", 3u);
  f.os.product_name = os.value("product_name", "");
  f.os.csd = os.value("csd", "");
  for (const auto& a : h.value("adapters", json::array())) {
    Adapter ad;
    ad.name = a.value("name", "");
    ad.description = a.value("description", "");
    ad.type = a.value("type", 6u);
    ad.mac = a.value("mac", "");
    for (const auto& ip : a.value("ipv4", json::array())) ad.ipv4.push_back(ip.get<std::string>());
    const json dhcp = a.value("dhcp", json::object());
    for (const auto& [k, v] : dhcp.items())
      ad.dhcp[static_cast<uint32_t>(std::stoul(k))] = internal::Unhex(v.get<std::string>());
    ad.dhcp_delay_ms = a.value("dhcp_delay_ms", int64_t{0});
    ad.dhcp_fails = a.value("dhcp_fails", false);
    f.adapters.push_back(std::move(ad));
  }
  const json wsc = h.value("wsc", json::object());
  f.wsc_present = wsc.value("present", true);
  const json health = wsc.value("health", json::object());
  // Health keys are provider numbers as decimal strings, in the same way as the DHCP options.
  for (const auto& [k, v] : health.items())
    f.wsc_health[static_cast<uint32_t>(std::stoul(k))] = v.get<uint32_t>();
  f.product_uuid = h.value("product_uuid", "");
  f.boot_time = h.value("boot_time", int64_t{0});
  const json mem = h.value("memory", json::object());
  f.memory_total = mem.value("total", uint64_t{0});
  f.memory_available = mem.value("available", uint64_t{0});
  const json bl = h.value("bitlocker", json::object());
  f.support_library_present = bl.value("present", false);
  f.bitlocker_status = bl.value("status", 0u);
  for (const auto& d : h.value("missing_dlls", json::array())) f.missing_dlls.push_back(d.get<std::string>());
  return f;
}

// Assigns only these keys, so other keys of the host document, such as the "secret" that the
// credential code reads, survive Set.
void ToJson(const HostFacts& f, json& h) {
  h["computer_name"] = f.computer_name;
  h["dns_hostname"] = f.dns_hostname;
  h["os"] = json{{"major", f.os.major}, {"minor", f.os.minor}, {"build", f.os.build},
                 {"product_type", f.os.product_type}, {"product_name", f.os.product_name}, {"csd", f.os.csd}};
  json adapters = json::array();
  for (const auto& a : f.adapters) {
    json dhcp = json::object();
    for (const auto& [k, v] : a.dhcp) dhcp[std::to_string(k)] = internal::Hex(v);
    adapters.push_back(json{{"name", a.name}, {"description", a.description}, {"type", a.type},
                            {"mac", a.mac}, {"ipv4", a.ipv4}, {"dhcp", dhcp},
                            {"dhcp_delay_ms", a.dhcp_delay_ms}, {"dhcp_fails", a.dhcp_fails}});
  }
  h["adapters"] = adapters;
  json health = json::object();
  for (const auto& [k, v] : f.wsc_health) health[std::to_string(k)] = v;
  h["wsc"] = json{{"present", f.wsc_present}, {"health", health}};
  h["product_uuid"] = f.product_uuid;
  h["boot_time"] = f.boot_time;
  h["memory"] = json{{"total", f.memory_total}, {"available", f.memory_available}};
  h["bitlocker"] = json{{"present", f.support_library_present}, {"status", f.bitlocker_status}};
  h["missing_dlls"] = f.missing_dlls;
}

}  // namespace

// The facts are copied out under the lock, so callers work on a snapshot.
Result<HostFacts> Facts::Get() const {
  HostFacts out;
  KX_TRY(internal::Locked(host_, false, [&](State& st) -> Result<void> {
    out = FromJson(st.Doc("host"));
    return Ok();
  }));
  return out;
}

Result<void> Facts::Set(const HostFacts& facts) {
  return internal::Locked(host_, true, [&](State& st) -> Result<void> {
    ToJson(facts, st.Doc("host"));
    return Ok();
  });
}

Result<std::string> Facts::DhcpRequestParams(std::string_view adapter, uint32_t option) const {
  return DhcpRequestParams(Context::Background(), adapter, option);
}

// Takes the first adapter whose name matches without regard to case. An unknown adapter gives
// ERROR_NOT_FOUND.
Result<std::string> Facts::DhcpRequestParams(const Context& ctx, std::string_view adapter, uint32_t option) const {
  KX_TRY(internal::CheckFault(host_, "DhcpRequestParams", adapter));
  KX_ASSIGN_OR_RETURN(HostFacts f, Get());
  for (const auto& a : f.adapters) {
    if (!EqualFold(a.name, adapter)) continue;
    // The lock is not held while the request "travels".
    if (a.dhcp_delay_ms > 0) KX_TRY(SleepFor(ctx, std::chrono::milliseconds(a.dhcp_delay_ms)));
    // A failing adapter fails only after its delay has passed.
    if (a.dhcp_fails) return SysError(ERROR_GEN_FAILURE);
    auto it = a.dhcp.find(option);
    // An option the adapter does not have gives an empty string, not an error.
    return it == a.dhcp.end() ? std::string() : it->second;
  }
  return SysError(ERROR_NOT_FOUND);
}

Result<uint32_t> Facts::SecurityProviderHealth(uint32_t provider) const {
  KX_TRY(internal::CheckFault(host_, "WscGetSecurityProviderHealth"));
  KX_ASSIGN_OR_RETURN(HostFacts f, Get());
  // Without the security center, every provider gives ERROR_MOD_NOT_FOUND.
  if (!f.wsc_present) return SysError(ERROR_MOD_NOT_FOUND);
  auto it = f.wsc_health.find(provider);
  return it == f.wsc_health.end() ? 1u : it->second;  // not monitored
}

Result<uint32_t> Facts::BitLockerProtectionStatus() const {
  KX_TRY(internal::CheckFault(host_, "GetWindowsBitLockerProtectionStatus"));
  KX_ASSIGN_OR_RETURN(HostFacts f, Get());
  // When the support library is absent, the status stored in the facts is never returned.
  if (!f.support_library_present) return SysError(ERROR_MOD_NOT_FOUND);
  return f.bitlocker_status;
}

// Both paths apply the same rules: wscapi.dll is absent when the security center is absent, and
// any DLL named in missing_dlls is absent, matched without regard to case.
Result<bool> Facts::DllPresent(std::string_view dll) const {
  // Asked before every bound call, so it reads the host document's current
  // version without the lock.
  if (std::shared_ptr<const json> h = internal::ReadUnlocked(host_, "host")) {
    bool wsc_present = true;
    // The unlocked document has not been through FromJson, so each field's type is checked. A
    // missing or non-boolean "present" counts as true, as in FromJson.
    if (auto wsc = h->find("wsc"); wsc != h->end() && wsc->is_object())
      if (auto p = wsc->find("present"); p != wsc->end() && p->is_boolean()) wsc_present = p->get<bool>();
    if (EqualFold(dll, "wscapi.dll") && !wsc_present) return false;
    if (auto m = h->find("missing_dlls"); m != h->end() && m->is_array())
      for (const auto& d : *m)
        if (d.is_string() && EqualFold(d.get_ref<const std::string&>(), dll)) return false;
    return true;
  }
  // When no unlocked copy is available, the answer falls back to a locked Get.
  KX_ASSIGN_OR_RETURN(HostFacts f, Get());
  if (EqualFold(dll, "wscapi.dll") && !f.wsc_present) return false;
  for (const auto& m : f.missing_dlls)
    if (EqualFold(m, dll)) return false;
  return true;
}

}  // namespace kx::winsim
