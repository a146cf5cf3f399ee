// The `dm` commands: a team's offline groups, their defaults, and the
// disconnected-mode proxy command that OpenSSH runs.
#include "kxt/gateways/dm.h"

#include <cctype>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errorf.h"
#include "base/json.h"
#include "base/stream.h"
#include "kxt/config/config.h"
#include "kxt/kxtui.h"
#include "kxt/printer/printer.h"
#include "lib/log/typed.h"
#include "localkx/proxycommand/dialer.h"

namespace kx::kxt {

using localkx::state::DMCredential;
using localkx::state::TeamPtr;
using localkx::state::TeamState;

namespace {

// Host and port the way "host:port" and "[v6]:port" split; false when the
// text has no port part or too many colons.
bool SplitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  if (s.starts_with('[')) {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    *host = s.substr(1, end - 1);
    *port = s.substr(end + 2);
    return port->find(':') == std::string_view::npos;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

std::string TimeText(const localkx::state::Time& t) { return t.IsZero() ? "" : t.String(); }

struct defaultsOutput final : printer::Record {
  std::string account_id, account_name, username, group_id, group_name, gateway;
  printer::FieldMap Fields() const override {
    return {printer::Text("account_id", account_id), printer::Text("account_name", account_name),
            printer::Text("username", username),     printer::Text("group_id", group_id),
            printer::Text("group_name", group_name), printer::Text("gateway", gateway)};
  }
  std::string JSON() const override {
    nlohmann::ordered_json j;
    for (const auto& f : Fields()) j[f.key] = f.text;
    return DumpJSON(j);
  }
};

struct dmGroupCredOutput final : printer::Record {
  std::string account_id, account_name, username, group_id, group_name, not_valid_before, not_valid_after;
  printer::FieldMap Fields() const override {
    return {printer::Text("account_id", account_id),
            printer::Text("account_name", account_name),
            printer::Text("username", username),
            printer::Text("group_id", group_id),
            printer::Text("group_name", group_name),
            printer::Text("not_valid_before", not_valid_before),
            printer::Text("not_valid_after", not_valid_after)};
  }
  std::string JSON() const override {
    nlohmann::ordered_json j;
    for (const auto& f : Fields()) j[f.key] = f.text;
    return DumpJSON(j);
  }
};

Result<void> listGroupsPrintOutput(const std::vector<const printer::Record*>& rows, flag::OutputFormat format,
                                   const std::vector<std::string>& cols) {
  auto printed = printWithOptionalColumnNames(rows, format, cols, true);
  if (!printed && Is(printed.error(), ErrNoOutput)) {
    std::fputs("no disconnected mode groups found\n", stdout);
    return Ok();
  }
  return printed;
}

}  // namespace

std::string addGatewayDefaultPortIfNotIncluded(std::string_view address) {
  std::string_view host, port;
  std::string text(address);
  if (SplitHostPort(address, &host, &port)) {
    if (!port.empty()) return text;
    text = std::string(host);
  } else if (address.size() > 2 && address.starts_with('[') && address.ends_with(']')) {
    text = std::string(address.substr(1, address.size() - 2));
  }
  if (text.find(':') == std::string::npos) return text + ":" + std::string(kDefaultGatewayPort);
  return "[" + text + "]:" + std::string(kDefaultGatewayPort);
}

bool IsUUID(std::string_view s) {
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (s.size() == 32) {
    for (char c : s) {
      if (!hex(c)) return false;
    }
    return true;
  }
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

Result<TeamPtr> getTeamState(kxtui& ui, const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.StateIgnoreOptions());
  const std::string name = c.String("team");
  if (!name.empty()) {
    KX_ASSIGN_OR_RETURN(TeamPtr team, st->Find(name, ""));
    if (!team) return Errorf("Team '{}' could not be found in configured accounts.", name);
    return team;
  }
  KX_ASSIGN_OR_RETURN(TeamPtr team, st->Current());
  if (!team) return errNoEnrolledTeam;
  return team;
}

Result<DMCredential> validateGroupFlag(std::string_view value, const TeamState& team) {
  return IsUUID(value) ? team.FindDMCredentialByGroupID(value) : team.FindDMCredentialByGroupName(value);
}

Result<std::string> getGroupFlagOrDefault(const flag::CliContext& c, const TeamState& team) {
  const std::string group = c.String("group");
  if (!group.empty()) {
    KX_ASSIGN_OR_RETURN(DMCredential cred, validateGroupFlag(group, team));
    return cred.GroupID;
  }
  if (!team.DMDefaultGroupID.empty()) {
    if (!validateGroupFlag(team.DMDefaultGroupID, team)) {
      return Errorf("Your default groupID is set to {} but you do not have credentials for it", team.DMDefaultGroupID);
    }
    return team.DMDefaultGroupID;
  }
  return Error("Your default groupID is not set");
}

Result<std::string> getGroupIDOrDefaultForActivation(const flag::CliContext& c, const TeamState& team) {
  constexpr std::string_view kNeedID =
      "To activate a group you're not a member of, or if you're not logged in, you must provide the group ID.  ";
  const std::string group = c.String("group");
  if (!group.empty()) {
    if (IsUUID(group)) return group;
    auto cred = team.FindDMCredentialByGroupName(group);
    if (!cred) return Error(fmt::format("{}Received: {}", kNeedID, group));
    return cred->GroupID;
  }
  if (!team.DMDefaultGroupID.empty()) return team.DMDefaultGroupID;
  if (!team.DMDefaultGroupName.empty()) {
    auto cred = team.FindDMCredentialByGroupName(team.DMDefaultGroupName);
    if (!cred) return Error(fmt::format("{}Received (from set-default): {}", kNeedID, team.DMDefaultGroupName));
    return cred->GroupID;
  }
  return Error("Group flag not set and no default found");
}

Result<std::string> getGatewayFlagOrDefault(const flag::CliContext& c, const TeamState& team) {
  const std::string address = c.IsSet("gateway") ? c.String("gateway") : team.DMDefaultGatewayAddress;
  if (address.empty()) return Error("Gateway flag not set and no default found");
  return addGatewayDefaultPortIfNotIncluded(address);
}

Result<void> dmSetDefaultsFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
  KX_ASSIGN_OR_RETURN(TeamPtr team, st->Current());
  if (!team) return errNoEnrolledTeam;
  if (const std::string group = c.String("group"); !group.empty()) {
    KX_ASSIGN_OR_RETURN(DMCredential cred, validateGroupFlag(group, *team));
    team->DMDefaultGroupID = cred.GroupID;
    team->DMDefaultGroupName = cred.GroupName;
    KX_TRY(st->Save(ctx));
    std::printf("Set disconnected mode's default groupID to '%s' and groupName to '%s'\n", cred.GroupID.c_str(),
                cred.GroupName.c_str());
  }
  if (const std::string gateway = c.String("gateway"); !gateway.empty()) {
    team->DMDefaultGatewayAddress = gateway;
    KX_TRY(st->Save(ctx));
    std::printf("Set disconnected mode's default gateway to '%s'\n", gateway.c_str());
  }
  return Ok();
}

Result<void> dmGetDefaultsFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(TeamPtr team, getTeamState(ui, c));
  defaultsOutput row;
  row.account_id = team->ID;
  row.account_name = team->Name;
  row.username = team->User;
  row.group_id = team->DMDefaultGroupID;
  row.group_name = team->DMDefaultGroupName;
  row.gateway = team->DMDefaultGatewayAddress;
  return listGroupsPrintOutput({&row}, flag::OutputFormat::OutputDefault,
                               {"account_id", "account_name", "username", "group_id", "group_name", "gateway"});
}

Result<void> listGroupsFn(const Context& ctx, const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(flag::OutputFormat format, flag::ParseOutput(c));
  KX_ASSIGN_OR_RETURN(std::vector<std::string> cols, flag::ParseColumns(c));
  if (cols.empty()) {
    cols = {"account_id", "account_name", "username", "group_id", "group_name", "not_valid_before", "not_valid_after"};
  }
  kxtui ui(c, ctx);
  std::vector<TeamPtr> teams;
  if (c.Bool("all-teams")) {
    KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.StateIgnoreOptions());
    teams = st->Teams;
  } else {
    KX_ASSIGN_OR_RETURN(TeamPtr team, getTeamState(ui, c));
    teams.push_back(team);
  }
  std::vector<dmGroupCredOutput> rows;
  for (const TeamPtr& t : teams) {
    for (const DMCredential& cred : t->DMCredentials) {
      dmGroupCredOutput& row = rows.emplace_back();
      row.account_id = t->ID;
      row.account_name = t->Name;
      row.username = t->User;
      row.group_id = cred.GroupID;
      row.group_name = cred.GroupName;
      row.not_valid_before = TimeText(cred.NotValidBefore);
      row.not_valid_after = TimeText(cred.NotValidAfter);
    }
  }
  std::vector<const printer::Record*> in;
  for (const auto& r : rows) in.push_back(&r);
  return listGroupsPrintOutput(in, format, cols);
}

Result<void> dmProxycommandFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
  if (c.Args().size() != 1) return ErrSingleTargetHostExpected;
  KX_ASSIGN_OR_RETURN(config::Config conf, getConfig(c));
  if (!conf.Beta.DisconnectedMode.ValueBool()) return Error("Disconnected mode not enabled");
  KX_ASSIGN_OR_RETURN(TeamPtr team, st->Current());
  if (!team) return errNoEnrolledTeam;
  localkx::proxycommand::DMConfig dm;
  dm.L = log::typed::L();
  dm.TeamState = team;
  dm.Config = conf;
  dm.OfflineGroupId = c.String("group");
  dm.GatewayUrl = c.String("gateway");
  dm.Target = c.Args()[0];
  KX_ASSIGN_OR_RETURN(auto bridge, localkx::proxycommand::NewDM(ctx, std::move(dm)));
  auto io = std::make_shared<FdStream>(0, 1, false);
  return bridge->ListenAndServe(io, io);
}

}  // namespace kx::kxt
