// The `dm` and `dev` groups of the command table.
#include "kxt/gateways/dm.h"

namespace kx::kxt {

std::vector<Command> GatewayCommands() {
  using flag::Flag;
  using flag::Kind;
  const Flag gateway{"gateway", Kind::kString, "Gateway DNS hostname or IP with port. Example: localhost:1234"};
  const Flag group{"group", Kind::kString, "Group ID or Name"};
  const Flag allTeams{"all-teams", Kind::kBool, "Show groups from all local teams"};
  Command dm{
      .name = "dm",
      .usage = "Disconnected mode: reach servers through an activated gateway without the platform",
      .children = {
          {.name = "set-defaults",
           .usage = "Set defaults to use in future disconnected mode commands",
           .flags = {group, gateway},
           .action = cliAction("set-defaults", dmSetDefaultsFn)},
          {.name = "get-defaults",
           .usage = "Gets and prints the defaults configured for use with disconnected mode",
           .action = cliAction("get-defaults", dmGetDefaultsFn)},
          {.name = "list-groups",
           .usage = "List groups configured to support disconnected mode on this client",
           .flags = {flag::Team, flag::Account, allTeams, flag::Output, flag::Columns},
           .action = cliAction("list-groups", listGroupsFn)},
          {.name = "proxycommand",
           .usage = "proxycommand for ssh in disconnected mode",
           .flags = {gateway, group},
           .action = cliAction("disconnected mode proxycommand", dmProxycommandFn)},
      }};
  Command dev{
      .name = "dev",
      .usage = "Developer commands for testing a gateway",
      .children = {
          {.name = "create-cert",
           .usage = "Create a cert for use in testing.  This will create <output>.crt and <output>.key",
           .flags = {{"ca", Kind::kBoolDefaultTrue, "Should this be a ca cert [default true]"},
                     {"san", Kind::kString, "The SAN for this cert"},
                     {.name = "output",
                      .kind = Kind::kString,
                      .usage = "Where to output the result",
                      .required = true,
                      .takes_file = true}},
           .action = cliAction("dev-create-cert", devCreateCertFn)},
          {.name = "gateway",
           .usage = "Command & control for the gateway dev endpoint",
           .children =
               {{.name = "add-trust",
                 .usage = "Add a gateway trust.  This will be added to the list of CAs that the gateway uses to "
                          "validate client certs.  It will not persist through gateway restarts",
                 .flags = {gateway,
                           {.name = "cert",
                            .kind = Kind::kString,
                            .usage = "A cert that the gateway trusts",
                            .required = true,
                            .takes_file = true}},
                 .action = cliAction("dev-gateway-add-trust", devGatewayAddTrustFn)},
                {.name = "add-offline-ca",
                 .usage = "Add an offline ca",
                 .flags = {gateway,
                           {.name = "cert", .kind = Kind::kString, .usage = "The CA for the gateway", .required = true,
                            .takes_file = true},
                           {.name = "cert-key",
                            .kind = Kind::kString,
                            .usage = "the private key for the ca",
                            .required = true,
                            .takes_file = true},
                           {.name = "activation-pubkey",
                            .kind = Kind::kString,
                            .usage = "The RSA public key to encrypt the cert-key with (PEM)",
                            .required = true,
                            .takes_file = true},
                           group},
                 .action = cliAction("dev-gateway-add-offline-ca", devGatewayAddOfflineCAFn)}}},
      }};
  return {dm, dev};
}

}  // namespace kx::kxt
