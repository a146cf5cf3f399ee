// kxt-uamselect <methods.json> <server id> <host name>: runs the access-method
// selection for one server inside the client's action wrapper, with the
// current team's client, and prints the chosen method's identity.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "appdir/appdir.h"
#include "client/sdk/connection_info.h"
#include "kxt/cli.h"
#include "kxt/interaction/interaction.h"
#include "kxt/kxtui.h"
#include "lib/log/logger.h"
#include "localkx/uam_misc/uam_misc.h"

namespace kx {
namespace {

// Reads the whole methods file into text and unmarshals it. The code does not check whether the
// file opened, so an unreadable file reaches the unmarshal as empty text. The three counted
// arguments follow the uam subcommand.
Result<void> Select(const Context& ctx, const kxt::flag::CliContext& c) {
  if (c.Args().size() != 3) return Error("usage: kxt-uamselect uam <methods.json> <server id> <host name>");
  std::ifstream in(c.Args()[0]);
  std::stringstream text;
  text << in.rdbuf();
  KX_ASSIGN_OR_RETURN(auto methods, client::sdk::UnmarshalUserAccessMethods(text.str()));
  // The selection runs over a single resolved server built from the given ID and host name,
  // offering only the SSH access methods.
  localkx::resolver::ResolvedServer target;
  target.Server.ID.id = c.Args()[1];
  target.Server.Hostname = c.Args()[2];
  target.UserAccessMethods = std::move(methods);
  kxt::kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(auto team, ui.TeamClient(false));
  KX_ASSIGN_OR_RETURN(auto chosen, localkx::uam_misc::SelectUserAccessMethod(ctx, *team, {target},
                                                                              kxt::interaction::SSHUserAccessMethods));
  // Prints "(none)" when the selection succeeds but picks no method.
  std::printf("chosen: %s\n", chosen ? chosen->Identity.c_str() : "(none)");
  return Ok();
}

}  // namespace
}  // namespace kx

// Only warnings and above are logged, the app directories are those of "kxt", and the full argv,
// program name included, goes to RunApp with the single uam command.
int main(int argc, char** argv) {
  kx::log::StandardLogger().SetLevel(kx::log::Level::kWarning);
  kx::appdir::Current = kx::appdir::New("kxt");
  std::vector<kx::kxt::Command> table = {
      {.name = "uam", .usage = "Select an access method", .action = kx::kxt::cliAction("uam", kx::Select)}};
  return kx::kxt::RunApp("kxt-uamselect", "access-method selection", table, std::vector<std::string>(argv, argv + argc));
}
