// Team commands: login, logout, unenroll, list-teams (list-accounts) and use.
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "client/sdk/search.h"
#include "keyring/keyring.h"
#include "kxt/cli.h"
#include "kxt/commands.h"
#include "kxt/extras.h"
#include "kxt/interaction/interaction.h"
#include "kxt/kxtui.h"
#include "lib/log/logger.h"
#include "localkx/enroll/enroll.h"

namespace kx::kxt {

using localkx::state::TeamPtr;

namespace {

// One line of list-teams.
struct teamInfo final : printer::Record, labels::Labels {
  // Column values for one team; Status is already formatted, including the "(default) " prefix.
  std::string Team, URL, ID, Username, Status;

  // The keys here are the labels that Get, Has and the selector match against, and they have to
  // agree with kTeamInfoKeys.
  printer::FieldMap Fields() const override {
    return {printer::Text("team", Team), printer::Text("url", URL), printer::Text("id", ID),
            printer::Text("username", Username), printer::Text("status", Status)};
  }
  // ordered_json keeps the keys in the same order as Fields.
  std::string JSON() const override {
    nlohmann::ordered_json j{{"team", Team}, {"url", URL}, {"id", ID}, {"username", Username}, {"status", Status}};
    return DumpJSON(j);
  }
  // Linear search over Fields; an unknown label gives "".
  std::string Get(const std::string& label) const override {
    for (const auto& f : Fields()) {
      if (f.key == label) return f.text;
    }
    return "";
  }
  // An empty value counts as absent, so a team with an empty username does not satisfy
  // Has("username").
  bool Has(const std::string& label) const override { return !Get(label).empty(); }
};

// Selector labels are validated, best effort, against these keys.
const std::vector<std::string> kTeamInfoKeys = {"team", "url", "id", "username", "status"};

// A zero expiry means no client token has been issued yet. For example, a token that expired five
// minutes before `now` gives "Expired " + FormatDuration(5 minutes) + " ago"; when `now` equals
// the expiry, the result is "Valid for " plus a zero duration.
std::string TeamStatus(const localkx::state::TeamState& t, SystemTime now) {
  if (t.ClientTokenExpires.IsZero()) return "Never used";
  SystemTime exp = t.ClientTokenExpires.at->time;
  if (now > exp) return "Expired " + FormatDuration(now - exp) + " ago";
  return "Valid for " + FormatDuration(exp - now);
}

}  // namespace

// Turns every non-approval into an error that starts with `what`: a failed wait, a closed channel
// (an empty answer), an error inside the answer, or a false result. Only a cancellation error is
// reduced to a bare "<what> cancelled". A true result returns Ok.
Result<void> waitForConfirmation(const Context& ctx, interaction::Answer<interaction::ConfirmResult> answer,
                                 const std::string& what) {
  auto r = answer.Wait(ctx);
  if (!r) return r.error().Embed(what + " cancelled: " + r.error().Message());
  if (!*r) return interaction::ErrChannelClosed.Embed(what + " cancelled: " + interaction::ErrChannelClosed.Message());
  if ((*r)->Err) {
    const Error& e = *(*r)->Err;
    if (Is(e, kErrCanceled)) return Error(what + " cancelled");
    return e.Embed(what + " cancelled: " + e.Message());
  }
  if (!(*r)->Result) return Error(what + " cancelled by user");
  return Ok();
}

namespace {

// The unenroll question of team removal, asked through the console prompter.
class consoleConfirmer final : public localkx::enroll::UnenrollConfirmer {
 public:
  // Waits for the answer before returning, so the slot is already filled whenever an answer or a
  // closed channel came back.
  std::shared_ptr<localkx::enroll::ConfirmSlot> ConfirmUnenrollFromTeam(const Context& ctx,
                                                                        const std::string& description) override {
    auto slot = std::make_shared<localkx::enroll::ConfirmSlot>();
    auto answer = interaction::User().ConfirmUnenrollFromTeam(ctx, description).Wait(ctx);
    if (answer && *answer) {
      slot->Put({(*answer)->Err, (*answer)->Result});
    } else if (answer) {
      slot->Put({interaction::ErrChannelClosed, false});
    }  // else: the context ended, which the slot's waiter sees too
    return slot;
  }
};

}  // namespace

// `confirm` lives on this stack frame only for the duration of RemoveByID.
Result<void> removeTeamByID(const Context& ctx, localkx::state::State& st, const TeamPtr& team, bool force) {
  consoleConfirmer confirm;
  return localkx::enroll::RemoveByID(ctx, st, team->ID, force, confirm);
}

// The current team is checked before the argument and flag checks, so a client with no team
// reports errNoEnrolledTeam first. Teams are filtered by the selector before columns and format
// are applied.
Result<void> listTeamsFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
  KX_ASSIGN_OR_RETURN(TeamPtr current, st->Current());
  if (!current) return errNoEnrolledTeam;
  if (!c.Args().empty()) return Error(fmt::format("'{}' does not take arguments", c.Command()));
  KX_ASSIGN_OR_RETURN(labels::Selector sel, flag::ParseSelector(c));
  if (!sel.Empty()) KX_TRY(client::sdk::SelectorBestEffortValidate(sel, kTeamInfoKeys));
  KX_ASSIGN_OR_RETURN(flag::OutputFormat format, flag::ParseOutput(c));
  const SystemTime now = ui.clock->Now();
  std::vector<teamInfo> lines;
  for (const TeamPtr& t : st->Teams) {
    teamInfo info;
    info.Team = t->Name;
    info.URL = t->Url;
    info.ID = t->ID;
    info.Username = t->User;
    // The current team's status gets a prefix, for example "(default) Valid for " followed by the
    // time left.
    info.Status = (t->ID == current->ID ? "(default) " : "") + TeamStatus(*t, now);
    if (sel.Matches(info)) lines.push_back(std::move(info));
  }
  KX_ASSIGN_OR_RETURN(std::vector<std::string> cols, flag::ParseColumns(c));
  // Default column order when --columns is not given.
  if (cols.empty()) cols = {"username", "team", "url", "id", "status"};
  std::vector<const printer::Record*> records;
  // `records` points into `lines`, so `lines` must not change until printing is done.
  for (const auto& l : lines) records.push_back(&l);
  Result<void> printed = printWithOptionalColumnNames(records, format, cols, true);
  // When nothing is printed, "no teams found" goes to stdout and the command still succeeds.
  if (!printed && Is(printed.error(), ErrNoOutput)) {
    std::fputs("no teams found\n", stdout);
    return Ok();
  }
  return printed;
}

Result<void> listAccountsFn(const Context& ctx, const flag::CliContext& c) {
  // The warning goes to stderr, so the stdout listing stays the same as list-teams.
  std::fputs("WARNING: 'list-accounts' is deprecated, please use 'list-teams' instead.\n", stderr);
  return listTeamsFn(ctx, c);
}

Result<void> useFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  // Exactly one team argument is required.
  if (c.Args().size() != 1) return Error("expected parameter: single enrolled team to set as default");
  return ui.UseTeam(c.Args()[0]);
}

// Shell completion: prints each enrolled team name on its own line, but only before any argument
// has been typed. A state error prints nothing.
void TabUse(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  auto st = ui.State();
  if (!st || (*st)->Teams.empty() || !c.Args().empty()) return;
  for (const TeamPtr& t : (*st)->Teams) std::printf("%s\n", t->Name.c_str());
}

Result<void> loginFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
  KX_ASSIGN_OR_RETURN(TeamPtr team, st->Current());
  if (!team) return errNoEnrolledTeam;
  KX_TRY(ui.TeamClient(false));
  // Current is read again after TeamClient, so the expiry below reflects the state as it stands
  // once the client has been made.
  KX_ASSIGN_OR_RETURN(team, st->Current());
  if (!team) return errNoEnrolledTeam;
  KX_ASSIGN_OR_RETURN(auto box, keyring::GetSecretBox(ctx));
  // Tokens are encrypted only when the secret box says it does so, and always before the state is
  // saved.
  if (box->EncryptsTokens()) KX_TRY(st->EncryptTokensForState(ctx, *box));
  KX_TRY(st->Save(ctx));
  // With no recorded expiry, the time left is reported as zero.
  Duration left = team->ClientTokenExpires.IsZero() ? Duration(0) : team->ClientTokenExpires.at->time - ui.clock->Now();
  synchronizeKubeconfig(ctx, ui, *st, *team);
  std::printf("Session expires in %s\n", RoundedMinutes(left).c_str());
  return Ok();
}

// Only the token and its expiry are cleared; the team stays enrolled, and TeamStatus shows it as
// "Never used" afterwards.
Result<void> logoutFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
  KX_ASSIGN_OR_RETURN(TeamPtr team, st->Current());
  if (!team) return Error("You are not currently enrolled in any active teams.");
  team->RawClientToken.clear();
  team->ClientTokenExpires = localkx::state::Time::Zero();
  return st->Save(ctx);
}

Result<void> unenrollfn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  if (!c.Args().empty()) return Error("no additional arguments expected");
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
  KX_ASSIGN_OR_RETURN(TeamPtr current, st->Current());
  if (!current) return errNoEnrolledTeam;
  // --yes skips the confirmation prompt for --all and is passed as `force` when removing a single
  // team.
  const bool yes = c.Bool("yes");
  if (c.Bool("all")) {
    if (!yes) {
      KX_TRY(waitForConfirmation(
          ctx,
          interaction::User().ConfirmWithWarning(
              ctx, "This will remove all local client enrollments, and can not be undone. Continue?"),
          "unenrollment"));
    }
    // For each team, a failure to create its client or to unenroll through the API is only logged;
    // all teams are removed locally regardless.
    for (const TeamPtr& t : std::vector<TeamPtr>(st->Teams)) {
      auto tc = ui.TeamClientFor(t);
      if (!tc) {
        log::Warn("Error creating team client: " + tc.error().Message());
        continue;
      }
      if (auto u = (*tc)->UnenrollClient(ctx); !u) {
        log::Warn("Error while unenrolling the client from the API" + u.error().Message());
      }
    }
    st->RemoveAllTeams();
    KX_TRY(st->Save(ctx));
    std::fputs("Unenrolled all accounts from this client.\n", stderr);
    return Ok();
  }
  // The team client is created before the team is removed from local state.
  auto tc = ui.TeamClient(false);
  // Copied before removal, so the final message can still print this team's values.
  const localkx::state::TeamState removed = *current;
  KX_TRY(removeTeamByID(ctx, *st, current, yes));
  // An API unenroll failure only warns, because the local removal has already happened.
  if (!tc) {
    log::Warn("Error creating team client: " + tc.error().Message());
  } else if (auto u = (*tc)->UnenrollClient(ctx); !u) {
    log::Warn("Error while unenrolling the client from the API" + u.error().Message());
  }
  std::printf("Unenrolled Device: user=%s team=%s instance=%s\n", removed.User.c_str(), removed.Name.c_str(),
              removed.Url.c_str());
  return Ok();
}

}  // namespace kx::kxt
