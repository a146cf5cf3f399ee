/*
 * Builds a Configuration in a fixed order: built-in defaults applied as option closures, then
 * environment variables read through an Environment, then an authorization mode inferred from any
 * credentials, then the caller's options, then validation. ReadEnvironment walks a static table of
 * EnvField entries. Each entry pairs a variable tag with a setter that parses the text into one
 * Configuration member. A prefixed variable that fails to parse aborts the build with a wrapped
 * error, while a bare one that fails is tried on a copy and dropped with a debug line. Validate
 * checks the host against the trusted domains or an exact override, then the credentials the mode
 * needs, then a TLS conflict.
 */
#include "client/lmx/configuration.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/intlit.h"
#include "base/text.h"
#include "lib/log/logger.h"

namespace kx::client::lmx {

namespace {

// Prepended to each table tag to form the name looked up first, so the tag HOST is read as
// RUVOLMX_HOST.
constexpr std::string_view kEnvPrefix = "RUVOLMX_";
// First word of the DefaultUserAgent text.
constexpr std::string_view kProductName = "kestrix-lmx-sdk";

// Strips spaces, tabs, CR and LF from both ends; empty or all-whitespace input returns an empty
// string, which ParseHeaderMap uses to treat blank text as an empty map.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Only these six spellings per value are accepted, compared exactly, so "yes", "on" or a value
// with surrounding spaces is an error quoting the input.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Error(fmt::format("invalid boolean {}", Quote(s)));
}

// Only the error text is rewritten, separating range failures from malformed text; the tests show
// ParseIntLiteral taking "0x10" as 16 and "010" as 8.
Result<int64_t> ParseInt(std::string_view s) {
  Result<int64_t> v = ParseIntLiteral(s);
  if (v) return v;
  if (Is(v.error(), kErrIntRange)) return Error(fmt::format("integer {} is out of range", Quote(s)));
  return Error(fmt::format("invalid integer {}", Quote(s)));
}

// Splits on commas into key:value items; keys and values are not trimmed, so "a: b" stores " b",
// and a repeated key keeps its last value. Blank text gives an empty map rather than an error.
Result<std::map<std::string, std::string>> ParseHeaderMap(std::string_view s) {
  std::map<std::string, std::string> out;
  if (Trim(s).empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // With no comma left the item runs to the end; otherwise it stops before the comma.
    std::string_view pair = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t colon = pair.find(':');
    // Exactly one colon is required, so both "c" and "a:b:c" fail; for "a:b,c" the error names
    // item "c".
    if (colon == std::string_view::npos || pair.find(':', colon + 1) != std::string_view::npos) {
      return Error(fmt::format("invalid map item: {}", Quote(pair)));
    }
    out[std::string(pair.substr(0, colon))] = std::string(pair.substr(colon + 1));
    if (comma == std::string_view::npos) break;
    // A trailing comma leaves an empty final item, which then fails the colon check.
    start = comma + 1;
  }
  return out;
}

// One tagged field: its variable tag, field name, type name and parser.
struct EnvField {
  std::string_view tag;       // after the prefix
  std::string_view bare;      // looked up when the prefixed variable is absent
  // Field path and type name appear only in the parse error and the debug line.
  std::string_view field;
  std::string_view type;
  // Parses the text and writes it into one member; a returned error leads ReadEnvironment to stop
  // or skip, depending on which name supplied the value.
  std::function<Result<void>(Configuration&, const std::string&)> set;
};

// Adapts a parse function and a pointer to member into a setter; the parse error, if any, is
// passed back through KX_ASSIGN_OR_RETURN.
template <typename T>
std::function<Result<void>(Configuration&, const std::string&)> Setter(Result<T> (*parse)(std::string_view),
                                                                 T Configuration::*member) {
  return [parse, member](Configuration& c, const std::string& v) -> Result<void> {
    KX_ASSIGN_OR_RETURN(c.*member, parse(v));
    return Ok();
  };
}

// String members need no parsing, so this setter copies the text as is and never fails; an empty
// variable sets an empty string.
std::function<Result<void>(Configuration&, const std::string&)> Text(std::string Configuration::*member) {
  return [member](Configuration& c, const std::string& v) -> Result<void> {
    c.*member = v;
    return Ok();
  };
}

// Built once on first call and shared. Most bare names equal their tag, but the two rate-limit
// entries fall back to MAX_RETRIES and MAX_BACKOFF.
const std::vector<EnvField>& EnvFields() {
  static const std::vector<EnvField> fields = {
      {"HOST", "HOST", "Host", "string", Text(&Configuration::Host)},
      {"TEAM_NAME", "TEAM_NAME", "TeamName", "string", Text(&Configuration::TeamName)},
      {"DEFAULT_HEADER", "DEFAULT_HEADER", "DefaultHeader", "map[string]string",
       [](Configuration& c, const std::string& v) -> Result<void> {
         // Assigns a new map, replacing headers already present instead of merging with them.
         KX_ASSIGN_OR_RETURN(c.DefaultHeader, ParseHeaderMap(v));
         return Ok();
       }},
      {"USER_AGENT", "USER_AGENT", "UserAgent", "string", Text(&Configuration::UserAgent)},
      {"TRUSTED_DOMAIN_OVERRIDE", "TRUSTED_DOMAIN_OVERRIDE", "TrustedDomainOverride", "string",
       Text(&Configuration::TrustedDomainOverride)},
      {"REQUEST_TIMEOUT", "REQUEST_TIMEOUT", "RequestTimeout", "RequestTimeoutDuration",
       Setter<Duration>(&DecodeRequestTimeoutDuration, &Configuration::RequestTimeout)},
      {"RATE_LIMIT_MAX_RETRIES", "MAX_RETRIES", "RateLimit.MaxRetries", "int64",
       [](Configuration& c, const std::string& v) -> Result<void> {
         KX_ASSIGN_OR_RETURN(c.RateLimit.MaxRetries, ParseInt(v));
         return Ok();
       }},
      {"RATE_LIMIT_MAX_BACKOFF", "MAX_BACKOFF", "RateLimit.MaxBackoff", "int64",
       [](Configuration& c, const std::string& v) -> Result<void> {
         KX_ASSIGN_OR_RETURN(c.RateLimit.MaxBackoff, ParseInt(v));
         return Ok();
       }},
      {"AUTHORIZATION_MODE", "AUTHORIZATION_MODE", "AuthorizationMode", "AuthorizationMode",
       Setter<AuthorizationMode>(&DecodeAuthorizationMode, &Configuration::AuthorizationMode)},
      {"BEARER_TOKEN", "BEARER_TOKEN", "BearerToken", "string", Text(&Configuration::BearerToken)},
      {"API_KEY", "API_KEY", "APIKey", "string", Text(&Configuration::APIKey)},
      {"API_SECRET", "API_SECRET", "APISecret", "string", Text(&Configuration::APISecret)},
      {"TLS_USE_BUNDLED_CA", "TLS_USE_BUNDLED_CA", "TLSUseBundledCAs", "bool",
       Setter<bool>(&ParseBool, &Configuration::TLSUseBundledCAs)},
      {"TLS_INSECURE_SKIP_VERIFY", "TLS_INSECURE_SKIP_VERIFY", "TLSInsecureSkipVerify", "bool",
       Setter<bool>(&ParseBool, &Configuration::TLSInsecureSkipVerify)},
      {"PROXY_URL", "PROXY_URL", "ProxyURL", "string", Text(&Configuration::ProxyURL)},
      {"DEBUG", "DEBUG", "EnableHTTPDebug", "bool", Setter<bool>(&ParseBool, &Configuration::EnableHTTPDebug)},
      {"ENABLE_HTTP_TRACE", "ENABLE_HTTP_TRACE", "EnableHTTPTrace", "bool",
       Setter<bool>(&ParseBool, &Configuration::EnableHTTPTrace)},
      {"ENABLE_PRINT_CURL", "ENABLE_PRINT_CURL", "EnablePrintCurl", "bool",
       Setter<bool>(&ParseBool, &Configuration::EnablePrintCurl)},
      {"ENABLE_OTEL", "ENABLE_OTEL", "EnableTelemetry", "bool",
       Setter<bool>(&ParseBool, &Configuration::EnableTelemetry)},
  };
  return fields;
}

// A present prefixed variable always wins, even when empty, and its parse failure ends the whole
// build. The bare name is consulted only when the prefixed one is absent.
Result<void> ReadEnvironment(Configuration& c, const Environment& env) {
  for (const EnvField& f : EnvFields()) {
    std::string prefixed = std::string(kEnvPrefix) + std::string(f.tag);
    // Presence decides, not content: RUVOLMX_HOST set to "" empties Host, and the bare HOST is
    // never read.
    if (auto v = env.lookup(prefixed)) {
      if (auto st = f.set(c, *v); !st) {
        // For example, RUVOLMX_DEBUG=yes yields "... (field EnableHTTPDebug, type bool, value
        // \"yes\"): invalid boolean \"yes\"".
        return st.error().Embed(fmt::format(
            "error while parsing environment variables {} (field {}, type {}, value {}): {}", prefixed, f.field,
            f.type, Quote(*v), st.error().Message()));
      }
      // Skips the bare lookup once the prefixed variable has supplied the value.
      continue;
    }
    auto v = env.lookup(std::string(f.bare));
    if (!v) continue;
    // The bare tags are common variable names (DEBUG, HOST) that other
    // programs set for themselves; a value we can't read isn't meant for us.
    Configuration trial = c;
    // Parsing into a copy keeps a failed setter from touching c; only a successful parse is
    // committed by the move below.
    if (auto st = f.set(trial, *v); !st) {
      // A null debug callback skips silently; the line names the variable, type and field but
      // never the value.
      if (env.debug) {
        env.debug(fmt::format("ignoring environment variable {}: not a valid {} for {}", f.bare, f.type, f.field));
      }
      continue;
    }
    c = std::move(trial);
  }
  return Ok();
}

// The host name of `host`'s authority, without port or IPv6 brackets; empty
// when the text has no scheme and so no authority.
Result<std::string> HostNameOf(const std::string& host) {
  // Any control byte or DEL rejects the whole text before any splitting.
  for (unsigned char ch : host) {
    if (ch < 0x20 || ch == 0x7f) return Error(fmt::format("parse {}: invalid control character in URL", Quote(host)));
  }
  size_t sep = host.find("://");
  // A text that starts with "://" has an empty scheme, which is an error rather than the no-scheme
  // case.
  if (sep == 0) return Error(fmt::format("parse {}: missing protocol scheme", Quote(host)));
  // A bare name with no scheme gives an empty name, which CheckTrustedDomain then rejects, since
  // it equals no domain and no non-empty override.
  if (sep == std::string::npos) return std::string();
  std::string_view auth(host);
  auth.remove_prefix(sep + 3);
  // The authority ends at the first path, query or fragment delimiter.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // Drops any userinfo up to the last '@'.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.starts_with("[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Error(fmt::format("parse {}: missing ']' in host", Quote(host)));
    return std::string(auth.substr(1, close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

// The override must equal the extracted name exactly; unlike the built-in domains, it is not
// matched as a suffix.
Result<void> CheckTrustedDomain(const Configuration& c) {
  KX_ASSIGN_OR_RETURN(std::string name, HostNameOf(c.Host));
  for (const std::string& d : TrustedDomains()) {
    // A subdomain passes only across a dot boundary, so eu.api.<domain> passes but x<domain>
    // fails; the size test stops "." + d from matching d itself.
    if (name == d || (name.size() > d.size() && name.ends_with("." + d))) return Ok();
  }
  if (!c.TrustedDomainOverride.empty() && c.TrustedDomainOverride == name) return Ok();
  // Both failure messages quote the extracted name, and the override too when one is set.
  if (!c.TrustedDomainOverride.empty()) {
    return Error(fmt::format("configured api host is not within a trusted domain.  host: {}, override: {}",
                             Quote(name), Quote(c.TrustedDomainOverride)));
  }
  return Error(fmt::format("configured api host is not within a trusted domain.  host: {}", Quote(name)));
}

// Runs after every option, so the order in which the TLS options were given cannot change the
// outcome. An empty mode, from no credentials and no explicit mode, falls through to
// ErrAuthzModeInvalid.
Result<void> Validate(const Configuration& c) {
  KX_TRY(CheckTrustedDomain(c));
  if (c.AuthorizationMode == kModeAPIKey) {
    if (c.APIKey.empty() || c.APISecret.empty()) return ErrAuthzModeAPIKeyOrSecretMissing;
  } else if (c.AuthorizationMode == kModeBearerToken) {
    if (c.BearerToken.empty()) return ErrAuthzModeBearerToken;
  } else if (c.AuthorizationMode == kModeOAuth2TokenSource) {
    if (!c.OAuth2TokenSource) return ErrOauth2TokenSourceMissing;
  } else {
    return ErrAuthzModeInvalid;
  }
  // A root pool with skip-verify is rejected whichever option came last.
  if (c.TLSRootCAs && c.TLSInsecureSkipVerify) return ErrTLSRootCAsConflict;
  return Ok();
}

}  // namespace

// Exact, case-sensitive match, so "apikey" fails with an error naming the text.
Result<AuthorizationMode> DecodeAuthorizationMode(std::string_view text) {
  for (std::string_view m : {kModeAPIKey, kModeBearerToken, kModeOAuth2TokenSource}) {
    if (text == m) return std::string(m);
  }
  return Error(fmt::format("unsupported auth mode: {}", text));
}

// Delegates wholly to ParseDuration; per the tests, "90" fails for lack of a unit while "90s"
// gives 90 seconds.
Result<Duration> DecodeRequestTimeoutDuration(std::string_view text) { return ParseDuration(text); }

// Engages the optional on first use; an existing key is overwritten.
void Configuration::AddDefaultHeader(std::string key, std::string value) {
  if (!DefaultHeader) DefaultHeader.emplace();
  (*DefaultHeader)[std::move(key)] = std::move(value);
}

// Each With* function captures its argument by value and only assigns it when the closure runs, so
// a later option overwrites an earlier one.
ConfigOption WithHost(std::string v) {
  return [v = std::move(v)](Configuration& c) { c.Host = v; };
}
ConfigOption WithTeam(std::string v) {
  return [v = std::move(v)](Configuration& c) { c.TeamName = v; };
}
ConfigOption WithUserAgent(std::string v) {
  return [v = std::move(v)](Configuration& c) { c.UserAgent = v; };
}
ConfigOption WithUserAgentHook(std::function<std::string()> v) {
  return [v = std::move(v)](Configuration& c) { c.UserAgentHook = v; };
}
ConfigOption WithTrustedDomainOverride(std::string v) {
  return [v = std::move(v)](Configuration& c) { c.TrustedDomainOverride = v; };
}
ConfigOption WithRequestTimeout(Duration v) {
  return [v](Configuration& c) { c.RequestTimeout = v; };
}
ConfigOption WithRateLimitMaxRetries(int64_t v) {
  return [v](Configuration& c) { c.RateLimit.MaxRetries = v; };
}
ConfigOption WithRateLimitMaxBackOff(int64_t v) {
  return [v](Configuration& c) { c.RateLimit.MaxBackoff = v; };
}
// Also forces the mode to OAuth2TokenSource, overriding a mode inferred from environment
// credentials; a null source then fails validation with ErrOauth2TokenSourceMissing.
ConfigOption WithOAuth2TokenSource(std::shared_ptr<const TokenSource> v) {
  return [v = std::move(v)](Configuration& c) {
    c.OAuth2TokenSource = v;
    c.AuthorizationMode = std::string(kModeOAuth2TokenSource);
  };
}
ConfigOption WithTLSInsecureSkipVerify(bool v) {
  return [v](Configuration& c) { c.TLSInsecureSkipVerify = v; };
}
ConfigOption WithTLSRootCAs(std::shared_ptr<const rootbundle::CertPool> v) {
  return [v = std::move(v)](Configuration& c) { c.TLSRootCAs = v; };
}
ConfigOption WithTLSUseBundledCAs(bool v) {
  return [v](Configuration& c) { c.TLSUseBundledCAs = v; };
}
ConfigOption WithEnableHTTPDebug(bool v) {
  return [v](Configuration& c) { c.EnableHTTPDebug = v; };
}
ConfigOption WithEnableHTTPTrace(bool v) {
  return [v](Configuration& c) { c.EnableHTTPTrace = v; };
}
ConfigOption WithEnablePrintCurl(bool v) {
  return [v](Configuration& c) { c.EnablePrintCurl = v; };
}
ConfigOption WithTelemetry(bool v) {
  return [v](Configuration& c) { c.EnableTelemetry = v; };
}

// The version comes from the compiler's GNU version macros at build time; the platform part is
// fixed text.
std::string DefaultUserAgent() {
  return fmt::format("{} gcc/{}.{}.{} windows/amd64", kProductName, __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
}

const std::vector<std::string>& TrustedDomains() {
  static const std::vector<std::string> domains = {"kestrix.com", "kestrix.io", "kestrix.net"};
  return domains;
}

// Reads real process variables through std::getenv, mapping a missing one to nullopt, and sends
// debug lines to the logger.
Environment Environment::Process() {
  Environment env;
  env.lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.debug = [](const std::string& line) { log::Debug(line); };
  return env;
}

// Options run after the environment, so they override it. Inference runs before the options, so
// WithOAuth2TokenSource still wins over an API_KEY from the environment.
Result<Configuration> newConfiguration(const std::vector<ConfigOption>& options, const Environment& env) {
  Configuration c;
  for (const ConfigOption& o : std::vector<ConfigOption>{
           WithUserAgent(DefaultUserAgent()), WithRequestTimeout(std::chrono::seconds(60)),
           WithRateLimitMaxBackOff(30), WithRateLimitMaxRetries(3), WithEnableHTTPDebug(false),
           WithEnableHTTPTrace(false), WithEnablePrintCurl(false), WithTelemetry(true),
           WithTLSUseBundledCAs(false)}) {
    o(c);
  }
  KX_TRY(ReadEnvironment(c, env));
  // Any key or secret forces APIKey mode, even over RUVOLMX_AUTHORIZATION_MODE=BearerToken; a key
  // without a secret then fails validation. A bearer token alone selects BearerToken.
  if (!c.APIKey.empty() || !c.APISecret.empty()) {
    c.AuthorizationMode = std::string(kModeAPIKey);
  } else if (!c.BearerToken.empty()) {
    c.AuthorizationMode = std::string(kModeBearerToken);
  }
  for (const ConfigOption& o : options) {
    // Empty std::function options are skipped instead of being called.
    if (o) o(c);
  }
  KX_TRY(Validate(c));
  return c;
}

}  // namespace kx::client::lmx
