/*
 * Binds each configuration section's keys to a section file and checks values, whether typed by
 * users or pushed as options, before they are stored. Validate dispatches on section, then key,
 * converting text to the stored type (bool, integer, list, URL) or refusing it; Apply validates
 * and then writes through the shared kHC handler. Load reads a file, treating a missing file as
 * defaults, and Parse fills defaults for unset keys. Get renders a stored field as text; Set
 * compares against that text, validates, and saves through kHC. MergeFromOptions copies a config
 * and applies each dotted option, logging and skipping any that are refused.
 */
#include "kxt/config/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "base/fs.h"
#include "base/oserror.h"
#include "base/json.h"
#include "cachedhttp/url.h"
#include "lib/log/logger.h"

namespace kx::kxt::config {

namespace {

// The single handler used below for decoding, field lookup, setting and saving.
const sectionfile::HC kHC;

// Returns null when the value does not hold text.
const std::string* AsText(const Value& v) { return std::get_if<std::string>(&v); }

// A stored bool passes unchanged. Text must be exactly "true" or "false", case included, so "True"
// or "1" is refused.
Result<Value> ValidateBool(std::string_view section, std::string_view key, const Value& v) {
  if (auto b = std::get_if<bool>(&v)) return Value(*b);
  if (auto s = AsText(v)) {
    if (*s == "true") return Value(true);
    if (*s == "false") return Value(false);
    return Errorf("config: '{}.{}' must be true or false not '{}'", section, key, *s);
  }
  return Errorf("config: '{}.{}' must be convertable to bool", section, key);
}

// Text may carry one sign followed only by digits. from_chars rejects a leading '+', so the '+' is
// removed for parsing while the digit check skips any sign. Examples: "+42" gives 42, "-7" gives
// -7, and "4x", "" or "+-5" are syntax errors. "99999999999999999999" passes the syntax checks and
// is then refused as out of range.
Result<Value> ValidateInt(std::string_view section, std::string_view key, const Value& v) {
  if (auto s = AsText(v)) {
    std::string_view t = *s;
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    int64_t out = 0;
    std::string_view parse = t.starts_with('+') ? t.substr(1) : t;
    auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), out);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        end != parse.data() + parse.size())
      return Errorf("ParseInt: parsing \"{}\": invalid syntax", t);
    if (ec == std::errc::result_out_of_range) return Errorf("ParseInt: parsing \"{}\": value out of range", t);
    return Value(out);
  }
  // Stored 32-bit integers are widened, so every accepted integer comes back as int64_t.
  if (auto i = std::get_if<int32_t>(&v)) return Value(int64_t{*i});
  if (auto i = std::get_if<int64_t>(&v)) return Value(*i);
  return Errorf("config: invalid value for '{}.{}'. Must be an integer", section, key);
}

// Builds the comma-separated list for error messages, for example "native, netcat, nc".
std::string Join(std::initializer_list<std::string_view> v) {
  std::string out;
  for (auto s : v) out += (out.empty() ? "" : ", ") + std::string(s);
  return out;
}

// Empty text is always accepted in addition to the listed values, and matching is exact and
// case-sensitive.
Result<Value> ValidateEnum(std::string_view section, std::string_view key, const Value& v,
                           std::initializer_list<std::string_view> allowed) {
  const std::string* s = AsText(v);
  if (s == nullptr) return Errorf("config: '{}.{}' must be string", section, key);
  if (s->empty() || std::find(allowed.begin(), allowed.end(), *s) != allowed.end()) return Value(*s);
  return Errorf("config: invalid value for '{}.{}'. Must be one of {}", section, key, Join(allowed));
}

Result<std::string> ValidateProxyURL(std::string_view label, std::string_view in) {
  std::string url(in);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  KX_ASSIGN_OR_RETURN(cachedhttp::URLParts parts, cachedhttp::ParseURL(url));
  if (parts.scheme != "http" && parts.scheme != "https" && parts.scheme != "socks5")
    return Errorf("config: invalid {}: unsupported scheme '{}'", label, parts.scheme);
  return parts.scheme + url.substr(url.find("://"));
}

// The value is split at its first 'x', and each side must be a complete unsigned 32-bit decimal
// number. "1920x1080" is kept as the same text. "1920x", "x1080" and "1920x1080x2" fail, the last
// because "1080x2" has extra characters after its digits.
Result<Value> ValidateScreensize(const Value& v) {
  const std::string* s = AsText(v);
  if (s == nullptr) return Error("config: 'rdp.screensize' must be string");
  size_t x = s->find('x');
  if (x == std::string::npos) return Error("config: 'rdp.screensize' must be a resolution in the form of WxH");
  auto check = [&](std::string_view part, std::string_view which) -> Result<void> {
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || end != part.data() + part.size() || ec == std::errc::invalid_argument)
      return Errorf("config: 'rdp.screensize': failed to parse {} {}: ParseUint: parsing \"{}\": invalid syntax",
                    which, *s, part);
    if (ec == std::errc::result_out_of_range)
      return Errorf("config: 'rdp.screensize': failed to parse {} {}: ParseUint: parsing \"{}\": value out of range",
                    which, *s, part);
    return Ok();
  };
  KX_TRY(check(std::string_view(*s).substr(0, x), "width"));
  KX_TRY(check(std::string_view(*s).substr(x + 1), "height"));
  return Value(*s);
}

// An unset variable, or one that hcl::ParseBool cannot read, counts as false.
bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  auto b = hcl::ParseBool(v);
  return b && *b;
}

// missing is set only when the read failed because the file does not exist; any other failure
// stays in the returned result with missing false.
Result<std::string> ReadFile(const std::string& path, bool* missing) {
  auto data = ReadWholeFile(DefaultFileSystem(), path);
  *missing = !data && IsNotExist(data.error());
  return data;
}

// Renders a bound field as the text the config command shows. A list becomes a JSON array such as
// ["a","b"], and a list that was never set becomes "null".
Result<std::string> TextOf(std::string_view section, std::string_view key, const sectionfile::FieldRef& f) {
  if (auto p = std::get_if<sectionfile::Int64*>(&f)) return std::to_string((*p)->Value());
  if (auto p = std::get_if<sectionfile::Bool*>(&f)) return std::string((*p)->Value() ? "true" : "false");
  if (auto p = std::get_if<sectionfile::String*>(&f)) return (*p)->Value();
  if (auto p = std::get_if<sectionfile::StringSlice*>(&f)) {
    const auto& v = (*p)->Value();
    if (!v) return std::string("null");
    nlohmann::json a = nlohmann::json::array();
    for (const auto& s : *v) a.push_back(s);
    return WriteJSON(a);
  }
  return Errorf("{}.{} is of unknown type: {} {}", section, key, f.index(), "value");
}

}  // namespace

void RDP::Bind(sectionfile::Binder& b) {
  b.Key("screensize", Screensize);
  b.Key("fullscreen", Fullscreen);
  b.Key("client", Client);
}

// Unlike ValidateBool, fullscreen accepts only text, so a stored bool value is refused here.
Result<Value> RDP::Validate(std::string_view key, const Value& value) const {
  if (key == "screensize") return ValidateScreensize(value);
  if (key == "fullscreen") {
    const std::string* s = AsText(value);
    if (s == nullptr) return Errorf("config: 'rdp.{}' must be string", key);
    if (*s != "true" && *s != "false") return Errorf("config: 'rdp.{}' must be true or false not '{}'", key, *s);
    return Value(*s == "true");
  }
  // The RDP client choice has no meaning here; refusing it says so plainly.
  if (key == "client") return Error("config: 'rdp.client' is not used on this platform");
  return Errorf("config: invalid key 'rdp.{}'", key);
}

void SSH::Bind(sectionfile::Binder& b) {
  b.Key("save_privatekey_passwords", SavePrivatekeyPasswords);
  b.Key("port_forward_method", PortForwardMethod);
  b.Key("insecure_forward_agent", InsecureForwardAgent);
  b.Key("allow_rsa_sha1_keys", AllowRsaSha1Keys);
}

Result<Value> SSH::Validate(std::string_view key, const Value& value) const {
  if (key == "save_privatekey_passwords" || key == "allow_rsa_sha1_keys") return ValidateBool("ssh", key, value);
  if (key == "port_forward_method") return ValidateEnum("ssh", key, value, {"native", "netcat", "nc"});
  if (key == "insecure_forward_agent") return ValidateEnum("ssh", key, value, {"none", "host"});
  return Errorf("config: invalid key 'ssh.{}'", key);
}

void SSHAgent::Bind(sectionfile::Binder& b) {
  b.Key("enable", Enable);
  b.Key("keys", Keys);
}

Result<Value> SSHAgent::Validate(std::string_view key, const Value& value) const {
  if (key == "enable") return ValidateBool("ssh_agent", key, value);
  // The text must parse as JSON. null gives an empty list, and anything else must be an array of
  // strings, so '["a",1]' is refused with "an element is not a string".
  if (key == "keys") {
    const std::string* s = AsText(value);
    if (s == nullptr) return Errorf("config: 'ssh_agent.{}' must be convertable to list", key);
    auto j = ParseJSON(*s);
    std::string why;
    if (!j) {
      why = j.error().Message();
    } else if (j->is_null()) {
      return Value(std::vector<std::string>{});
    } else if (!j->is_array()) {
      why = "not a JSON array";
    } else {
      std::vector<std::string> list;
      for (const auto& e : *j) {
        if (!e.is_string()) {
          why = "an element is not a string";
          break;
        }
        list.push_back(e.get<std::string>());
      }
      if (why.empty()) return Value(std::move(list));
    }
    return Errorf("config: 'ssh_agent.{}' must be a list of strings: {} from '{}'", key, why, *s);
  }
  return Errorf("config: invalid key 'ssh_agent.{}'", key);
}

void ServiceAuth::Bind(sectionfile::Binder& b) { b.Key("enable", Enable); }

// Integers count as true only when equal to 1, so 2 reads as false. Text is lower-cased first, so
// "YES" is true. The error message shows the lower-cased text.
Result<Value> ServiceAuth::Validate(std::string_view key, const Value& value) const {
  if (key != "enable") return Errorf("config: invalid key 'service_auth.{}'", key);
  if (auto b = std::get_if<bool>(&value)) return Value(*b);
  if (auto i = std::get_if<int32_t>(&value)) return Value(*i == 1);
  if (auto i = std::get_if<int64_t>(&value)) return Value(*i == 1);
  if (auto s = AsText(value)) {
    std::string l = *s;
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    if (l == "1" || l == "yes" || l == "true") return Value(true);
    if (l == "0" || l == "no" || l == "false") return Value(false);
    return Errorf("config: 'service_auth.{}' must be true or false, not '{}'", key, l);
  }
  return Errorf("config: 'service_auth.{}' must be convertable to bool", key);
}

void Beta::Bind(sectionfile::Binder& b) {
  b.Key("ssh_bridge_v3", SSHBridgeV3);
  b.Key("disconnected_mode", DisconnectedMode);
  b.Key("access_requests", AccessRequests);
}

Result<Value> Beta::Validate(std::string_view key, const Value& value) const {
  if (key == "ssh_bridge_v3" || key == "disconnected_mode") return ValidateBool("beta", key, value);
  return Errorf("config: invalid key 'beta.{}'", key);
}

void Update::Bind(sectionfile::Binder& b) { b.Key("release_channel", ReleaseChannel); }

// Empty text or one of the three exact channel names is accepted, so "[stable]" is refused.
Result<Value> Update::Validate(std::string_view key, const Value& value) const {
  if (key != "release_channel") return Errorf("config: invalid key 'update.{}'", key);
  const std::string* s = AsText(value);
  if (s == nullptr) return Errorf("config: 'update.{}' must be string", key);
  if (s->empty() || *s == "stable" || *s == "preview" || *s == "test") return Value(*s);
  return Errorf("config: invalid value for 'update.{}'. Must be one of {}", key, Join({"stable", "preview", "test"}));
}

void Network::Bind(sectionfile::Binder& b) {
  b.Key("forward_proxy", ForwardProxy);
  b.Key("tls_use_bundled_cas", TLSUseBundledCAs);
}

// Empty text clears the proxy; any other text is stored in the normalised form from
// ValidateProxyURL.
Result<Value> Network::Validate(std::string_view key, const Value& value) const {
  if (key == "tls_use_bundled_cas") return ValidateBool("network", key, value);
  if (key != "forward_proxy") return Errorf("config: invalid key 'network.{}'", key);
  const std::string* s = AsText(value);
  if (s == nullptr) return Errorf("config: 'network.{}' must be string", key);
  if (s->empty()) return Value(std::string());
  KX_ASSIGN_OR_RETURN(std::string url, ValidateProxyURL("network.forward_proxy", *s));
  return Value(std::move(url));
}

void ClientTrustForwarding::Bind(sectionfile::Binder& b) { b.Key("enable", Enable); }

Result<Value> ClientTrustForwarding::Validate(std::string_view key, const Value& value) const {
  if (key != "enable") return Errorf("config: invalid key 'client_trust_forwarding.{}'", key);
  return ValidateEnum("client_trust_forwarding", key, value, {"always", "ask", "never"});
}

void Client::Bind(sectionfile::Binder& b) { b.Key("timeout_seconds", TimeoutSeconds); }

Result<Value> Client::Validate(std::string_view key, const Value& value) const {
  if (key != "timeout_seconds") return Errorf("config: invalid key 'client.{}'", key);
  return ValidateInt("client", key, value);
}

// These section names are the ones used in the file, and Validate below dispatches on the same
// names.
void Config::Bind(sectionfile::Binder& b) {
  b.Section("rdp", RDP);
  b.Section("ssh", SSH);
  b.Section("ssh_agent", SSHAgent);
  b.Section("service_auth", ServiceAuth);
  b.Section("beta", Beta);
  b.Section("update", Update);
  b.Section("network", Network);
  b.Section("forward_client_trust", ClientTrustForwarding);
  b.Section("client", Client);
}

Result<Value> Config::Validate(std::string_view section, std::string_view key, const Value& value) const {
  if (section == "rdp") return RDP.Validate(key, value);
  if (section == "ssh") return SSH.Validate(key, value);
  if (section == "ssh_agent") return SSHAgent.Validate(key, value);
  if (section == "service_auth") return ServiceAuth.Validate(key, value);
  if (section == "beta") return Beta.Validate(key, value);
  if (section == "update") return Update.Validate(key, value);
  if (section == "network") return Network.Validate(key, value);
  if (section == "forward_client_trust") return ClientTrustForwarding.Validate(key, value);
  if (section == "client") return Client.Validate(key, value);
  return Errorf("config: invalid section '{}'", section);
}

// The converted value is what gets stored, so the text "true" is saved as a bool and a keys string
// as a list.
Result<void> Config::Apply(std::string_view section, std::string_view key, const Value& value) {
  KX_ASSIGN_OR_RETURN(Value v, Validate(section, key, value));
  return kHC.Set(this, section, key, v);
}

// Works on a duplicate, so the receiver is never changed. The name is split at its first dot, so
// "ssh.port_forward_method" gives section "ssh" and key "port_forward_method", and a name without
// a dot is skipped without a log.
Config Config::MergeFromOptions(const std::map<std::string, Value>& opts) const {
  Config out = Duplicate();
  for (const auto& [name, value] : opts) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    Result<void> s = out.Apply(name.substr(0, dot), name.substr(dot + 1), value);
    // The value may be a secret pushed by the platform: name the option only.
    if (!s) log::WithField("option", name).Warn("Ignoring a configuration option that does not apply");
  }
  return out;
}

// Returns only the field reference from kHC.Get and drops its second element.
Result<sectionfile::FieldRef> Config::Get(std::string_view section, std::string_view key) {
  KX_ASSIGN_OR_RETURN(auto got, kHC.Get(this, section, key));
  return got.first;
}

// Decodes first, then fills defaults only for fields the file left unset.
// KXT_DISCONNECTED_MODE_BETA is checked before its default and forces disconnected mode on, even
// when the file sets it false.
Result<Config> Parse(const std::string& filename, std::string_view data) {
  Config c;
  KX_TRY(kHC.Decode(&c, filename, data));
  if (!c.Beta.SSHBridgeV3.IsSet()) c.Beta.SSHBridgeV3.SetValue(true);
  if (!c.SSH.SavePrivatekeyPasswords.IsSet()) c.SSH.SavePrivatekeyPasswords.SetValue(true);
  if (!c.Network.TLSUseBundledCAs.IsSet()) c.Network.TLSUseBundledCAs.SetValue(true);
  if (EnvTrue("KXT_DISCONNECTED_MODE_BETA")) c.Beta.DisconnectedMode.SetValue(true);
  if (!c.Beta.DisconnectedMode.IsSet()) c.Beta.DisconnectedMode.SetValue(false);
  if (!c.Beta.AccessRequests.IsSet()) c.Beta.AccessRequests.SetValue(true);
  if (!c.RDP.Screensize.IsSet()) c.RDP.Screensize.SetValue("1024x768");
  return c;
}

// A missing file yields the defaults from parsing empty text, plus a debug record. Any other read
// error is returned.
Result<Config> Load(const std::string& filename) {
  bool missing = false;
  auto data = ReadFile(filename, &missing);
  if (missing) {
    log::WithFields({{"path", filename}, {"error", data.error()}})
        .Debug("Did not load a config from file, using default values");
    return Parse(filename, "");
  }
  if (!data) return data.error();
  return Parse(filename, *data);
}

// Parsing empty text is expected to succeed; if it does not, there is no config to return, so the
// process aborts after printing the cause.
Config NewDefaultConfig() {
  auto c = Parse("", "");
  if (!c) {
    std::fprintf(stderr, "Unable to create default config: %s\n", c.error().Message().c_str());
    std::abort();
  }
  return *c;
}

// Echoes the raw file text under a header rather than the parsed config. The stream state checked
// after writing decides the result.
Result<void> Print(const std::string& filename, std::ostream& w) {
  bool missing = false;
  auto data = ReadFile(filename, &missing);
  if (missing) {
    w << "# File \"" << filename << "\" does not exist. All options using default values.\n";
    return w ? Ok() : Error("write: output failed");
  }
  if (!data) return data.error();
  w << "# From \"" << filename << "\"\n";
  w << *data;
  w << "\n";
  return w ? Ok() : Error("write: output failed");
}

// Loads through Load, so a key left unset in the file reports the default that Parse filled in.
Result<GetResult> Get(const std::string& filename, std::string_view section, std::string_view key) {
  KX_ASSIGN_OR_RETURN(Config c, Load(filename));
  KX_ASSIGN_OR_RETURN(auto got, kHC.Get(&c, section, key));
  KX_ASSIGN_OR_RETURN(std::string text, TextOf(section, key, got.first));
  return GetResult{std::move(text), got.second};
}

// Returns early without writing when the current text already equals the request. The raw string
// is validated on a fresh Config as text, as a user typed it, and EditAndSave then writes the
// converted value to the file.
Result<void> Set(const Context& ctx, const std::string& filename, std::string_view section, std::string_view key,
           std::string_view value) {
  KX_ASSIGN_OR_RETURN(GetResult current, Get(filename, section, key));
  if (current.value == value) return Ok();
  Config checker;
  KX_ASSIGN_OR_RETURN(Value v, checker.Validate(section, key, Value(std::string(value))));
  return kHC.EditAndSave(ctx, filename, section, key, v);
}

}  // namespace kx::kxt::config
