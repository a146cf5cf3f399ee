/*
 * Tests newConfiguration end to end through a table of cases. Each case gives a fake environment
 * and options, then either an expected error message or a check on the built Configuration. Build
 * wires an Environment whose lookup reads a map and whose debug callback records lines. That lets
 * each case also assert how many bare variables were skipped and that no debug line carries a
 * value. A second test checks sentinel matching and the shape of the default user agent.
 */
#include "client/lmx/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rootbundle/rootbundle.h"

namespace kx::client::lmx {
namespace {

using Vars = std::map<std::string, std::string>;

// The build result together with the debug lines captured while building.
struct Built {
  Result<Configuration> cfg;
  std::vector<std::string> debug;
};

Built Build(const Vars& vars, std::vector<ConfigOption> options) {
  // Starts with a placeholder error, which newConfiguration's result replaces.
  Built b{Error("unset"), {}};
  Environment env;
  // Captures vars by reference; the Environment is used only during this call, while the map is
  // still alive.
  env.lookup = [&vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.debug = [&b](const std::string& line) { b.debug.push_back(line); };
  b.cfg = newConfiguration(options, env);
  return b;
}

// A host under a trusted domain, so cases using it get past the domain check to the credential and
// TLS checks.
const ConfigOption kHost = WithHost("https://api.kestrix.com");

TEST(Configuration, Cases) {
  // The conflict cases below expect ErrTLSRootCAsConflict, which needs this pool pointer to be
  // non-null.
  auto pool = rootbundle::PoolFromPEM("");
  struct Case {
    std::string name;
    Vars vars;
    std::vector<ConfigOption> options;
    std::string error;  // empty: builds
    std::function<void(const Configuration&)> check;
    // How many bare variables the case expects to be skipped with a debug line.
    size_t debug_lines = 0;
  };
  std::vector<Case> cases = {
      {"empty everything", {}, {}, "configured api host is not within a trusted domain.  host: \"\""},
      {"prefixed empty beats bare",
       {{"RUVOLMX_HOST", ""}, {"HOST", "https://api.kestrix.com"}, {"BEARER_TOKEN", "t"}},
       {},
       "configured api host is not within a trusted domain.  host: \"\""},
      {"bare host", {{"HOST", "https://api.kestrix.com:8443/base"}, {"BEARER_TOKEN", "t"}}, {}, "",
       [](const Configuration& c) {
         // Host keeps its port and path; only the validator's extracted name drops them.
         EXPECT_EQ(c.Host, "https://api.kestrix.com:8443/base");
         // Inferred from the bare BEARER_TOKEN, since nothing set a mode.
         EXPECT_EQ(c.AuthorizationMode, "BearerToken");
       }},
      {"key beats the mode variable",
       {{"API_KEY", "k"}, {"RUVOLMX_AUTHORIZATION_MODE", "BearerToken"}, {"BEARER_TOKEN", "t"}},
       {kHost},
       ErrAuthzModeAPIKeyOrSecretMissing.Message()},
      {"token source option beats the environment's credentials",
       {{"API_KEY", "k"}},
       {kHost, WithOAuth2TokenSource(nullptr)},
       ErrOauth2TokenSourceMissing.Message()},
      {"mode is case-sensitive",
       {{"RUVOLMX_AUTHORIZATION_MODE", "apikey"}},
       {kHost},
       "error while parsing environment variables RUVOLMX_AUTHORIZATION_MODE (field AuthorizationMode, type "
       "AuthorizationMode, value \"apikey\"): unsupported auth mode: apikey"},
      {"no mode anywhere", {}, {kHost}, ErrAuthzModeInvalid.Message()},
      {"bare DEBUG that isn't ours is skipped",
       {{"DEBUG", "yes"}, {"BEARER_TOKEN", "t"}},
       {kHost},
       "",
       [](const Configuration& c) { EXPECT_FALSE(c.EnableHTTPDebug); },
       1},
      {"prefixed DEBUG must parse",
       {{"RUVOLMX_DEBUG", "yes"}, {"BEARER_TOKEN", "t"}},
       {kHost},
       "error while parsing environment variables RUVOLMX_DEBUG (field EnableHTTPDebug, type bool, value \"yes\"): "
       "invalid boolean \"yes\""},
      {"timeout needs a unit",
       {{"RUVOLMX_REQUEST_TIMEOUT", "90"}, {"BEARER_TOKEN", "t"}},
       {kHost},
       "error while parsing environment variables RUVOLMX_REQUEST_TIMEOUT (field RequestTimeout, type "
       "RequestTimeoutDuration, value \"90\"): time: missing unit in duration \"90\""},
      {"timeout with a unit",
       {{"REQUEST_TIMEOUT", "90s"}, {"BEARER_TOKEN", "t"}},
       {kHost},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.RequestTimeout, std::chrono::seconds(90)); }},
      {"bare timeout without a unit is skipped",
       {{"REQUEST_TIMEOUT", "90"}, {"BEARER_TOKEN", "t"}},
       {kHost},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.RequestTimeout, std::chrono::seconds(60)); },
       1},
      {"retries in hexadecimal, backoff in octal",
       {{"MAX_RETRIES", "0x10"}, {"RUVOLMX_RATE_LIMIT_MAX_BACKOFF", "010"}, {"BEARER_TOKEN", "t"}},
       {kHost},
       "",
       [](const Configuration& c) {
         // "0x10" read as hexadecimal is 16, and the prefixed "010" read as octal is 8.
         EXPECT_EQ(c.RateLimit.MaxRetries, 16);
         EXPECT_EQ(c.RateLimit.MaxBackoff, 8);
       }},
      {"header map item without a colon",
       {{"RUVOLMX_DEFAULT_HEADER", "a:b,c"}, {"BEARER_TOKEN", "t"}},
       {kHost},
       "error while parsing environment variables RUVOLMX_DEFAULT_HEADER (field DefaultHeader, type "
       "map[string]string, value \"a:b,c\"): invalid map item: \"c\""},
      {"blank header map is an empty table",
       {{"DEFAULT_HEADER", "  "}, {"BEARER_TOKEN", "t"}},
       {kHost},
       "",
       [](const Configuration& c) {
         // Blank text still engages the optional, holding an empty map.
         ASSERT_TRUE(c.DefaultHeader);
         EXPECT_TRUE(c.DefaultHeader->empty());
       }},
      {"roots then insecure", {{"BEARER_TOKEN", "t"}}, {kHost, WithTLSRootCAs(pool), WithTLSInsecureSkipVerify(true)},
       ErrTLSRootCAsConflict.Message()},
      {"insecure then roots", {{"BEARER_TOKEN", "t"}}, {kHost, WithTLSInsecureSkipVerify(true), WithTLSRootCAs(pool)},
       ErrTLSRootCAsConflict.Message()},
      {"name merely ending in a trusted domain",
       {{"BEARER_TOKEN", "t"}},
       {WithHost("https://xkestrix.com")},
       "configured api host is not within a trusted domain.  host: \"xkestrix.com\""},
      {"with an override that doesn't match",
       {{"BEARER_TOKEN", "t"}},
       {WithHost("https://127.0.0.1:8443"), WithTrustedDomainOverride("localhost")},
       "configured api host is not within a trusted domain.  host: \"127.0.0.1\", override: \"localhost\""},
      {"override matches the host name without port",
       {{"BEARER_TOKEN", "t"}},
       {WithHost("https://127.0.0.1:8443/"), WithTrustedDomainOverride("127.0.0.1")},
       ""},
      {"IPv6 literal", {{"BEARER_TOKEN", "t"}}, {WithHost("https://[::1]:80"), WithTrustedDomainOverride("::1")}, ""},
      {"name under a trusted domain, later option wins",
       {{"BEARER_TOKEN", "t"}},
       {WithHost("https://elsewhere.example"), WithHost("https://eu.api.kestrix.io")},
       "",
       [](const Configuration& c) {
         // Nothing overrode these, so the defaults applied by newConfiguration remain, and the
         // second WithHost replaced the first.
         EXPECT_EQ(c.UserAgent, DefaultUserAgent());
         EXPECT_TRUE(c.EnableTelemetry);
         EXPECT_EQ(c.RateLimit.MaxRetries, 3);
         EXPECT_EQ(c.RateLimit.MaxBackoff, 30);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = Build(c.vars, c.options);
    if (c.error.empty()) {
      // Printing the message on failure makes an unexpected error readable.
      ASSERT_TRUE(b.cfg) << b.cfg.error().Message();
      if (c.check) c.check(*b.cfg);
    } else {
      ASSERT_FALSE(b.cfg);
      EXPECT_EQ(b.cfg.error().Message(), c.error);
    }
    // Checked in every case, so an unexpected skip also fails the test.
    EXPECT_EQ(b.debug.size(), c.debug_lines);
    for (const auto& line : b.debug) {
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("yes")));  // the variable, never its value
      // The rejected timeout text must not appear either.
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("\"90\"")));
    }
  }
}

TEST(Configuration, SentinelsAndUserAgent) {
  // API_KEY without API_SECRET forces APIKey mode and fails; Is matches the sentinel itself, not
  // only its text.
  Built b = Build({{"API_KEY", "k"}, {"RUVOLMX_AUTHORIZATION_MODE", "BearerToken"}}, {kHost});
  EXPECT_TRUE(b.cfg.error().Is(ErrAuthzModeAPIKeyOrSecretMissing));
  // Only the shape is checked, since the version depends on the compiler.
  EXPECT_THAT(DefaultUserAgent(), ::testing::MatchesRegex("kestrix-lmx-sdk gcc/[0-9.]+ windows/amd64"));
  EXPECT_EQ(ErrAuthzModeInvalid.Message(), "authorization mode config option must be set to one of [APIKey, BearerToken]");
}

}  // namespace
}  // namespace kx::client::lmx
