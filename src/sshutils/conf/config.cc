#include "sshutils/conf/config.h"

#include <algorithm>
#include <cctype>

namespace kx::sshutils::conf {
namespace {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<YesNoAskAlwaysEtc> AllowedFor(Opt id) {
  switch (id) {
    case Opt::AddKeysToAgent: return {OptYES, OptASK, OptCONFIRM, OptNO};
    case Opt::CanonicalizeHostname: return {OptYES, OptNO, OptALWAYS};
    case Opt::ControlMaster: return {OptYES, OptNO, OptASK, OptAUTO, OptAUTOASK};
    case Opt::RequestTTY: return {OptYES, OptNO, OptAUTO, OptFORCE};
    case Opt::StrictHostKeyChecking: return {OptYES, OptNO, OptASK, OptACCEPTNEW};
    case Opt::Tunnel: return {OptYES, OptNO, OptPOINT2POINT, OptETHERNET};
    case Opt::UpdateHostKeys: return {OptYES, OptNO, OptASK};
    case Opt::VerifyHostKeyDNS: return {OptYES, OptNO, OptASK};
    default: return {};
  }
}

std::string NameOf(std::string_view member) {
  if (member.ends_with('_')) member.remove_suffix(1);
  return std::string(member);
}

}  // namespace

const std::map<std::string, YesNoAskAlwaysEtc, std::less<>>& YesNoAskAlwaysEtcMap() {
  static const auto* m = new std::map<std::string, YesNoAskAlwaysEtc, std::less<>>{
      {"no", OptNO},         {"yes", OptYES},       {"ask", OptASK},
      {"always", OptALWAYS}, {"force", OptFORCE},   {"auto", OptAUTO},
      {"autoask", OptAUTOASK}, {"point-to-point", OptPOINT2POINT},
      {"ethernet", OptETHERNET}, {"confirm", OptCONFIRM}, {"accept-new", OptACCEPTNEW}};
  return *m;
}

const std::map<YesNoAskAlwaysEtc, std::string>& YesNoAskAlwaysEtcReverseMap() {
  static const auto* m = [] {
    auto* r = new std::map<YesNoAskAlwaysEtc, std::string>;
    for (const auto& [k, v] : YesNoAskAlwaysEtcMap()) (*r)[v] = k;
    return r;
  }();
  return *m;
}

const std::vector<OptionInfo>& OptionTable() {
  static const auto* t = new std::vector<OptionInfo>{
#define KX_SSH_OPTION(member, kind) \
  OptionInfo{NameOf(#member), Opt::member, Kind::kind, FieldPtr(&Host::member), AllowedFor(Opt::member)},
#include "sshutils/conf/options.inc"
#undef KX_SSH_OPTION
  };
  return *t;
}

const OptionInfo& InfoOf(Opt id) { return OptionTable()[static_cast<size_t>(id)]; }

const std::map<std::string, Opt, std::less<>>& opCodes() {
  static const auto* m = [] {
    auto* r = new std::map<std::string, Opt, std::less<>>;
    for (const auto& o : OptionTable()) (*r)[ToLower(o.name)] = o.id;
    (*r)["include"] = Opt::Include;
    return r;
  }();
  return *m;
}

std::optional<Opt> LookupKeyword(std::string_view keyword) {
  const auto& m = opCodes();
  auto it = m.find(ToLower(keyword));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

bool IsCommaSep(Opt id) {
  switch (id) {
    case Opt::CanonicalDomains:
    case Opt::CanonicalizePermittedCNAMEs:
    case Opt::Ciphers:
    case Opt::HostKeyAlgorithms:
    case Opt::KbdInteractiveDevices:
    case Opt::KexAlgorithms:
    case Opt::MACs:
    case Opt::PreferredAuthentications:
    case Opt::HostbasedKeyTypes:
    case Opt::ProxyJump:
    case Opt::PubkeyAcceptedAlgorithms:
      return true;
    default:
      return false;
  }
}

bool IsSpaceSep(Opt id) {
  switch (id) {
    case Opt::IgnoreUnknown:
    case Opt::IPQoS:
    case Opt::SendEnv:
    case Opt::UserKnownHostsFile:
    case Opt::GlobalKnownHostsFile:
      return true;
    default:
      return false;
  }
}

void Host::SetCustomOpts(const Namespace& ns, std::shared_ptr<CustomOption> value) {
  if (!zzzCustomOptions) zzzCustomOptions.emplace();
  (*zzzCustomOptions)[ns] = std::move(value);
}

std::shared_ptr<CustomOption> Host::GetCustomOpts(const Namespace& ns) {
  if (!zzzCustomOptions) zzzCustomOptions.emplace();
  auto it = zzzCustomOptions->find(ns);
  return it == zzzCustomOptions->end() ? nullptr : it->second;
}

}  // namespace kx::sshutils::conf
