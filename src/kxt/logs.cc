// `log verify` and `log export`: the session-log reader with the current
// team's signing keys.
#include <unistd.h>

#include "client/sdk/client.h"
#include "kxt/extras.h"
#include "kxt/kxtui.h"
#include "kxt/sessionlog.h"

namespace kx::kxt {

namespace {

LogFlags FlagsOf(const flag::CliContext& c) {
  LogFlags f;
  f.args = c.Args();
  f.use_stdin = c.Bool("stdin");
  f.insecure = c.Bool("insecure");
  if (c.IsSet("format") || !c.String("format").empty()) f.format = c.String("format");
  f.output = c.String("output");
  return f;
}

// The team client is made only when the reader needs the keys.
TeamKeysFactory TeamKeys(kxtui& ui) {
  return [&ui](const Context&) -> Result<gateway::gwd::signing::KeyFetcher> {
    KX_ASSIGN_OR_RETURN(auto tc, newTeamClient(ui));
    return gateway::gwd::signing::KeyFetcher(
        [tc](const Context& ctx, const std::string& key_id) { return tc->GatewaySigningKeys(ctx, key_id); });
  };
}

}  // namespace

Result<void> logVerifyFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  return logVerify(ctx, FlagsOf(c), TeamKeys(ui), FdWriter(STDOUT_FILENO));
}

Result<void> logExportFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  return logExport(ctx, FlagsOf(c), TeamKeys(ui), FdWriter(STDOUT_FILENO));
}

}  // namespace kx::kxt
