// The `dm` and `dev` groups of the command table.
#include "kxt/gateways/activate.h"
#include "kxt/gateways/dm.h"

namespace kx::kxt {

// Builds the `dm` and `dev` command trees afresh on each call. The shared Flag definitions below
// are reused by several subcommands, so changing one changes every command that lists it.
std::vector<Command> GatewayCommands() {
  using flag::Flag;
  using flag::Kind;
  // Neither gateway nor group is marked required. Commands that list them get no parse-time check
  // that they were given.
  const Flag gateway{"gateway", Kind::kString, "Gateway DNS hostname or IP with port. Example: localhost:1234"};
  const Flag group{"group", Kind::kString, "Group ID or Name"};
  // A plain switch, listed only on dm list-groups.
  const Flag allTeams{"all-teams", Kind::kBool, "Show groups from all local teams"};
  // Makes a required string flag that takes a file. For example, required("key", "...") gives a
  // flag named "key" that must be present and names a file. It is used for gwTrust, gwTrustKey and
  // the dev dm activate key.
  auto required = [](std::string name, std::string usage) {
    return Flag{.name = std::move(name), .kind = Kind::kString, .usage = std::move(usage), .required = true,
                .takes_file = true};
  };
  // gwTrust and gwTrustKey always travel together: both appear on dev dm deactivate and dev dm
  // connect.
  const Flag gwTrust = required("gwTrust", "A cert that the gateway trusts");
  const Flag gwTrustKey = required("gwTrustKey", "The private key for the gwTrust");
  // Each dm subcommand wraps its function in cliAction under a label. Most labels equal the
  // subcommand name, but proxycommand is labelled "disconnected mode proxycommand". Unlike the
  // file flags built by required, secret-file is required without takes_file, and its usage allows
  // '-' for standard input.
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
          {.name = "activate",
           .usage = "Activate disconnected mode on the specified gateway and group. The appropriate activation "
                    "secret must be provided",
           .flags = {flag::Team, flag::Account, group, gateway,
                     {.name = "secret-file",
                      .kind = Kind::kString,
                      .usage = "File containing activation secret, '-' for STDIN",
                      .required = true}},
           .action = cliAction("activate", dmActivateFn)},
          {.name = "deactivate",
           .usage = "Deactivate disconnected mode on the specified gateway and group",
           .flags = {flag::Team, flag::Account, group, gateway},
           .action = cliAction("deactivate", dmDeactivateFn)},
          {.name = "proxycommand",
           .usage = "proxycommand for ssh in disconnected mode",
           .flags = {gateway, group},
           .action = cliAction("disconnected mode proxycommand", dmProxycommandFn)},
          {.name = "ssh",
           .usage = "Establish an SSH connection to an instance via an activated gateway",
           .flags = {flag::Team, flag::Account, flag::ConfigFile, group, gateway, flag::LocalPortForward,
                     flag::RemotePortForward, flag::RemoteCommand},
           .action = cliAction("ssh", dmSSHViaGateway)},
      }};
  // Nests up to three levels, for example dev → dm → activate. The inline flags written
  // positionally (userid, ca, san) set only name, kind and usage. The output flag of create-cert
  // names a base path from which <output>.crt and <output>.key are made.
  Command dev{
      .name = "dev",
      .usage = "Developer commands for testing a gateway",
      .children = {
          {.name = "dm",
           .usage = "Disconnected mode commands",
           .children = {{.name = "activate",
                         .usage = "Activate an offline group on a gateway",
                         .flags = {gateway, group, required("key", "The activation private key file (PEM)")},
                         .action = cliAction("dm activate", devDMActivateFn)},
                        {.name = "deactivate",
                         .usage = "deactivate an offline group on a gateway",
                         .flags = {gateway, group, gwTrust, gwTrustKey},
                         .action = cliAction("dm deactivate", devDMDeactivateFn)},
                        {.name = "connect",
                         .usage = "Test the dm endpoint",
                         .flags = {gateway, group, gwTrust, gwTrustKey,
                                   {"userid", Kind::kString, "The user's zna userid (not available on the client atm)"}},
                         .action = cliAction("dm connect", dmConnectFn)}}},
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
  // The dm group comes first, then dev.
  return {dm, dev};
}

}  // namespace kx::kxt
