// Projects and servers of the current team: listings, the rJSON connection
// document, name resolution (with the resolver cache and the quiet mode that
// generated ssh_config files test) and the connection-information dump.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/oserror.h"
#include "base/unique_fd.h"
#include "cachedhttp/url.h"
#include "client/lmx/servers.h"
#include "client/sdk/client.h"
#include "kxt/config/config.h"
#include "kxt/entries.h"
#include "kxt/kxtui.h"
#include "kxt/servers.h"
#include "lib/log/logger.h"
#include "lib/shellwords/shellwords.h"
#include "localstore/resolver_cache.h"
#include "utils/tracing/tracing.h"

namespace kx::kxt {

namespace sdk = client::sdk;

// Both resolve commands check this prefix with starts_with before any team client is built, so
// such a name never reaches the platform.
const char* const kSynthesizedHopPrefix = "KESTRIX-SYNTHESIZED-HOP-";

// std::sort is not stable, so projects equal in both team and name may come out in either order.
void projectSorter(std::vector<sdk::Project>& projects) {
  std::sort(projects.begin(), projects.end(), [](const sdk::Project& a, const sdk::Project& b) {
    if (a.TeamName != b.TeamName) return a.TeamName < b.TeamName;
    return a.Name < b.Name;
  });
}

void defaultSorter(std::vector<sdk::Server>& servers) {
  std::sort(servers.begin(), servers.end(), [](const sdk::Server& a, const sdk::Server& b) {
    if (a.ProjectName != b.ProjectName) return a.ProjectName < b.ProjectName;
    return a.Hostname < b.Hostname;
  });
}

// The team URL is parsed once. Each server's services are visited in their own order, and each
// "rdp" or "ssh" service adds one object. Its keys keep insertion order because ordered_json is
// used. Any other service adds nothing, including a differently cased "SSH".
std::string renderConnections(const std::vector<sdk::Server>& servers, const std::string& teamURL) {
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  auto parsed = cachedhttp::ParseURL(teamURL);
  for (const sdk::Server& s : servers) {
    for (const std::string& svc : s.Services) {
      nlohmann::ordered_json e;
      e["Display Name"] = s.Hostname;
      if (svc == "rdp") {
        e["Type"] = "WebConnection";
      } else if (svc == "ssh") {
        e["Type"] = "TerminalConnection";
      } else {
        continue;
      }
      e["ID"] = s.ID.id;
      e["Name"] = s.Hostname;
      if (svc == "rdp") {
        std::string host = parsed ? parsed->host : "";
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        if (parsed && !parsed->port.empty()) host += ":" + parsed->port;
        e["URL"] = "kestrix://" + host + "/t/" + cachedhttp::PathSegment(s.TeamName) + "/a/" +
                   cachedhttp::PathSegment(s.Hostname) + "/rdp" +
                   (parsed && !parsed->query.empty() ? "?" + parsed->query : "");
      } else {
        // Names come from the platform: the team is one word with its flag,
        // and "--" keeps a host name that begins with "-" from being an option.
        e["CustomCommand"] = fmt::format("/usr/local/bin/kxt ssh {} -- {}", shellwords::Quote("--team=" + s.TeamName),
                                         shellwords::Quote(s.Hostname));
        e["TerminalConnectionType"] = "CustomTerminal";
      }
      objects.push_back(std::move(e));
    }
  }
  // Indented by two spaces. With no servers the result is {"Objects": []} spread over three lines.
  return DumpJSON(nlohmann::ordered_json{{"Objects", objects}}, 2);
}

// The name and ID, the alt names if any, then the project and the time since the server was last
// seen all go to stdout. Stdout is flushed before the blank line goes to stderr, so on a shared
// terminal the separator comes after the block it ends.
void printServer(const sdk::Server& s, SystemTime now) {
  std::printf("\tName: \t%s\n\t\tId: \t\t%s\n", s.Hostname.c_str(), s.ID.id.c_str());
  if (!s.AltNames.empty()) {
    std::string alt;
    for (const auto& a : s.AltNames) alt += (alt.empty() ? "" : ", ") + a;
    std::printf("\t\tAlt Names:      %s\n", alt.c_str());
  }
  std::printf("\t\tProject: \t%s\n\t\tLastSeen: \t%s ago\n", s.ProjectName.c_str(),
              RoundedMinutes(now - s.LastSeen.time).c_str());
  std::fflush(stdout);
  std::fputs("\n", stderr);
}

// The static mutex is shared by every call in the process. The lock is held from the heading
// through to the hint.
void MultipleServersFound(const std::vector<sdk::Server>& servers, SystemTime now) {
  static Mutex printMtx;
  MutexLock l(printMtx);
  std::fputs("Multiple servers found:\n", stderr);
  for (const sdk::Server& s : servers) printServer(s, now);
  std::fputs("Reference servers by ID or a more specific name\n", stderr);
}

void printDBInstance(const client::lmx::Server& s, SystemTime now) {
  std::printf("Name:       %s\nId:         %s\n", s.Hostname.c_str(), s.Id.c_str());
  if (s.AltNames && !s.AltNames->empty()) {
    std::string alt;
    for (const auto& a : *s.AltNames) alt += (alt.empty() ? "" : ", ") + a;
    std::printf("Alt Names:  %s\n", alt.c_str());
  }
  // LastSeen arrives as seconds and nanoseconds from the clock's zero point, so it is rebuilt as a
  // SystemTime before the age is taken.
  SystemTime seen = SystemTime{} + std::chrono::seconds(s.LastSeen.Unix()) + std::chrono::nanoseconds(s.LastSeen.Nanosecond());
  std::printf("Project:    %s\nLastSeen:   %s ago\n", s.ProjectName.c_str(), RoundedMinutes(now - seen).c_str());
  std::fflush(stdout);
  std::fputs("\n", stderr);
}

namespace {

// Fields feeds the column printer and JSON feeds the json output. Both list the same ten keys in
// the same order, so a new project field must be added to each.
struct projectRecord final : printer::Record {
  sdk::Project p;
  printer::FieldMap Fields() const override {
    return {printer::Text("name", p.Name),
            printer::Text("team", p.TeamName),
            printer::Bool("force_shared_ssh_users", p.ForceSharedSSHUsers),
            printer::Text("shared_admin_user_name", p.SharedAdminUserName),
            printer::Text("shared_standard_user_name", p.SharedStandardUserName),
            printer::Bool("create_server_users", p.CreateServerUsers),
            printer::Bool("require_preauth_for_creds", p.RequirePreauthForCreds),
            printer::Int("user_on_demand_period", p.UserOnDemandPeriod),
            printer::Int("next_unix_uid", p.NextUnixUID),
            printer::Int("next_unix_gid", p.NextUnixGID)};
  }
  std::string JSON() const override {
    return DumpJSON(nlohmann::ordered_json{{"name", p.Name},
                                           {"team", p.TeamName},
                                           {"force_shared_ssh_users", p.ForceSharedSSHUsers},
                                           {"shared_admin_user_name", p.SharedAdminUserName},
                                           {"shared_standard_user_name", p.SharedStandardUserName},
                                           {"create_server_users", p.CreateServerUsers},
                                           {"require_preauth_for_creds", p.RequirePreauthForCreds},
                                           {"user_on_demand_period", p.UserOnDemandPeriod},
                                           {"next_unix_uid", p.NextUnixUID},
                                           {"next_unix_gid", p.NextUnixGID}});
  }
};

// An absent Bastion or CanonicalName reaches OptionalText as a null pointer. JSON uses the SDK's
// own marshalling of the server rather than this field list, so its keys need not match these
// column names.
struct serverRecord final : printer::Record {
  sdk::Server s;
  printer::FieldMap Fields() const override {
    return {printer::Text("team_name", s.TeamName),
            printer::Text("id", s.ID.id),
            printer::Text("project_name", s.ProjectName),
            printer::Text("hostname", s.Hostname),
            printer::List("alt_names", s.AltNames),
            printer::OptionalText("bastion", s.Bastion ? &*s.Bastion : nullptr),
            printer::OptionalText("canonical_name", s.CanonicalName ? &*s.CanonicalName : nullptr),
            printer::Text("access_address", s.AccessAddress),
            printer::Text("os", s.OS),
            printer::Text("os_type", s.OSType),
            printer::List("services", s.Services),
            printer::Text("kxtd_version", s.KXTDVersion),
            printer::Text("registered_at", s.RegisteredAt.String()),
            printer::Text("last_seen", s.LastSeen.String()),
            printer::Text("cloud_provider", s.CloudProvider),
            printer::Text("state", s.State),
            printer::Bool("managed", s.Managed),
            printer::Map("labels", s.Labels)};
  }
  std::string JSON() const override { return sdk::MarshalJSON(s); }
};

// The session's state and current team; none is errNoEnrolledTeam.
Result<localkx::state::TeamPtr> CurrentTeam(kxtui& ui) {
  KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
  KX_ASSIGN_OR_RETURN(localkx::state::TeamPtr team, st->Current());
  if (!team) return errNoEnrolledTeam;
  return team;
}

// Columns named with --columns replace defaultCols. When the printer fails with ErrNoOutput, the
// empty text goes to stdout instead and the command still succeeds. Every other printer error is
// returned.
Result<void> printList(const flag::CliContext& c, const std::vector<const printer::Record*>& records,
                       std::vector<std::string> defaultCols, const char* empty) {
  KX_ASSIGN_OR_RETURN(flag::OutputFormat format, flag::ParseOutput(c));
  KX_ASSIGN_OR_RETURN(std::vector<std::string> cols, flag::ParseColumns(c));
  if (cols.empty()) cols = std::move(defaultCols);
  Result<void> printed = printWithOptionalColumnNames(records, format, cols, true);
  if (!printed && Is(printed.error(), ErrNoOutput)) {
    std::printf("%s\n", empty);
    return Ok();
  }
  return printed;
}

// The enrolled-team check runs before the argument check, so with no team that error wins. The
// selector defaults to assigned=true (set in ServerEntries). "assigned" is accepted as a selector
// field in addition to the project field names.
Result<void> listProjectsFn(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_TRY(CurrentTeam(ui));
  if (!c.Args().empty()) return Error("list-projects does not take arguments");
  KX_ASSIGN_OR_RETURN(auto tc, ui.TeamClient(true));
  KX_ASSIGN_OR_RETURN(labels::Selector sel, flag::ParseSelector(c));
  KX_TRY(sdk::SelectorBestEffortValidate(sel, sdk::ProjectFieldNames(), {"assigned"}));
  // The format is parsed only so that a bad --output fails before the search request. printList
  // parses it again.
  KX_ASSIGN_OR_RETURN(flag::OutputFormat format, flag::ParseOutput(c));
  (void)format;
  sdk::ProjectsFilter filter = sdk::NewProjectFilterFromSelectors(sel);
  KX_ASSIGN_OR_RETURN(std::vector<sdk::Project> projects, tc->SearchProjects(ctx, &filter));
  projectSorter(projects);
  // recs is sized once and never grows afterwards, so the pointers taken into it stay valid while
  // printList runs.
  std::vector<projectRecord> recs(projects.size());
  std::vector<const printer::Record*> ptrs;
  for (size_t i = 0; i < projects.size(); ++i) {
    recs[i].p = std::move(projects[i]);
    ptrs.push_back(&recs[i]);
  }
  return printList(c, ptrs, {"name", "team", "next_unix_uid", "next_unix_gid"}, "no projects found");
}

// Shared by the plain and rJSON listings. --project is folded into the selector as project_name,
// and the selector is checked against the server field names. The filter then carries the selector
// both as it is and as applied for the API.
Result<std::vector<sdk::Server>> listServers(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_TRY(CurrentTeam(ui));
  if (!c.Args().empty()) return Error("list-servers does not take arguments");
  KX_ASSIGN_OR_RETURN(auto tc, ui.TeamClient(true));
  KX_ASSIGN_OR_RETURN(labels::Selector sel, flag::ParseSelectorWithFlags(c, {{"project", "project_name"}}));
  KX_TRY(sdk::SelectorBestEffortValidate(sel, sdk::ServerFieldNames()));
  sdk::ServerFilter filter;
  filter.Selector = sel;
  filter.applySelectorAgainstAPI(sel);
  KX_ASSIGN_OR_RETURN(std::vector<sdk::Server> servers, tc->RecentServers(ctx, &filter));
  defaultSorter(servers);
  return servers;
}

Result<void> listServersFn(const Context& ctx, const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(std::vector<sdk::Server> servers, listServers(ctx, c));
  std::vector<serverRecord> recs(servers.size());
  std::vector<const printer::Record*> ptrs;
  for (size_t i = 0; i < servers.size(); ++i) {
    recs[i].s = std::move(servers[i]);
    ptrs.push_back(&recs[i]);
  }
  return printList(c, ptrs, {"hostname", "os_type", "project_name", "id", "access_address", "labels"},
                   "no servers found");
}

// After the listing, the current team is read again for its URL. A URL that does not parse fails
// the command here, before renderConnections could fall back to an empty host. Without --filename
// the document goes to stdout with no final line feed; otherwise the named file is written with
// 0644 as its mode.
Result<void> listServersRjsonFn(const Context& ctx, const flag::CliContext& c) {
  KX_ASSIGN_OR_RETURN(std::vector<sdk::Server> servers, listServers(ctx, c));
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(localkx::state::TeamPtr team, CurrentTeam(ui));
  KX_TRY(cachedhttp::ParseURL(team->Url));
  const std::string doc = renderConnections(servers, team->Url);
  const std::string file = c.String("filename");
  if (file.empty()) {
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    return Ok();
  }
  return WriteFileInPlace(DefaultFileSystem(), file, doc, 0644);
}

// Stdout and stderr on the null device, so only the exit status speaks.
bool RedirectToNull() {
  // Each stdio stream is flushed before its descriptor is replaced, so text already buffered goes
  // to the old destination. UniqueFd closes the opened descriptor, while dup2 leaves the target
  // pointing at the null device. The first failure returns false, which can leave stdout
  // redirected but stderr not.
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    std::fflush(target == STDOUT_FILENO ? stdout : stderr);
    UniqueFd fd(::open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return false;
    if (::dup2(fd.get(), target) < 0) return false;
  }
  return true;
}

// A cache hit yields that one server, while a miss asks the platform and gathers every server of
// every result. Only managed servers are printed, each with printServer and no ambiguity heading.
// If no candidate is managed, a cached one included, the name counts as unresolved.
Result<void> resolveServers(const Context& ctx, kxtui& ui, const std::string& name) {
  if (name.starts_with(kSynthesizedHopPrefix)) return Error("Skipping resolution for synthetic hop: " + name);
  KX_ASSIGN_OR_RETURN(auto tc, ui.TeamClient(true));
  std::shared_ptr<localstore::ResolverCache> cache;
  {
    auto span = utils::tracing::GetTracer().StartSpan(ctx, "resolve.cache.NewResolverStore");
    // The store is opened under the team client's ID with a 300-second lifetime, inside its own
    // tracing span.
    KX_ASSIGN_OR_RETURN(cache, localstore::NewResolverStore(span->ctx(), tc->ID(), std::chrono::seconds(300)));
  }
  std::vector<sdk::Server> candidates;
  bool remote = false;
  sdk::Cacheability cacheability;
  auto cached = cache->GetServer(ctx, name);
  if (!cached) {
    log::Debugf("Not found %s in resolver cache, making remote call", name.c_str());
    KX_ASSIGN_OR_RETURN(sdk::ResolveResult res, tc->Resolve(ctx, {name}, false));
    for (auto& r : res.results) {
      for (auto& s : r.Servers) candidates.push_back(std::move(s));
    }
    remote = true;
    cacheability = res.cache;
  } else {
    log::Debugf("Found %s in resolver cache", name.c_str());
    candidates.push_back(std::move(*cached));
  }
  bool printed = false;
  const SystemTime now = ui.clock->Now();
  for (const sdk::Server& s : candidates) {
    if (!s.Managed) continue;
    // Only answers from the remote call are stored. They are stored only when the platform marks
    // them cacheable for at least 300 seconds, the store's own lifetime. A failed store write is
    // ignored.
    if (remote && cacheability.cacheable && cacheability.max_age >= 300) {
      log::Debugf("Setting resolver cache for %s", name.c_str());
      (void)cache->SetServer(ctx, name, s);
    }
    printServer(s, now);
    printed = true;
  }
  if (!printed) return Error("Could not resolve: " + name);
  return Ok();
}

// In quiet mode every failure ends as an exit status with no message. With service auth enabled,
// the team and token checks are skipped. Otherwise a missing team exits with 1. Without
// KXT_AUTH_SOCK, a missing, zero or expired client token exits with ExitUnauthenticated; with the
// socket set, a team client that cannot be built does the same. Output is redirected only after
// these checks, so the argument errors below are also silent in quiet mode.
Result<void> resolveFn(const Context& ctx, const flag::CliContext& c) {
  const bool quiet = c.Bool("quiet");
  // Quiet ends before the redirection still say nothing: the action
  // wrapper's failure log goes to the null device too.
  auto silentExit = [](int code) {
    RedirectToNull();
    return NewExitError("", code);
  };
  kxtui ui(c, ctx);
  KX_ASSIGN_OR_RETURN(config::Config conf, getConfig(c));
  ui.ServiceAuth = conf.ServiceAuth.Enable.ValueBool();
  if (!ui.ServiceAuth) {
    KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
    KX_ASSIGN_OR_RETURN(localkx::state::TeamPtr team, st->Current());
    if (!team) {
      if (quiet) return silentExit(1);
      return errNoEnrolledTeam;
    }
    if (quiet) {
      const char* sock = std::getenv("KXT_AUTH_SOCK");
      if (!sock || !*sock) {
        if (team->RawClientToken.empty() || team->ClientTokenExpires.IsZero() ||
            team->ClientTokenExpires.at->time < ui.clock->Now()) {
          return silentExit(ExitUnauthenticated);
        }
      } else if (!ui.TeamClient(true)) {
        return silentExit(ExitUnauthenticated);
      }
    }
  }
  if (quiet && !RedirectToNull()) return NewExitError("", ExitRedirectErr);
  if (c.Args().empty()) return Error("A single server to resolve must be specified\n");
  if (c.Args().size() > 1) return Error("Can only resolve a single server\n");
  return resolveServers(ctx, ui, c.Args()[0]);
}

// Arguments are checked before anything else. Only the first result's servers are printed, and a
// missing or empty result list or server list gives the same error.
Result<void> dbResolveFn(const Context& ctx, const flag::CliContext& c) {
  if (c.Args().empty()) return Error("a single server to resolve must be specified");
  if (c.Args().size() > 1) return Error("can only resolve a single server");
  kxtui ui(c, ctx);
  const std::string& name = c.Args()[0];
  if (name.starts_with(kSynthesizedHopPrefix)) return Error("skipping resolution for synthetic hop: " + name);
  KX_ASSIGN_OR_RETURN(auto tc, ui.TeamClient(true));
  KX_ASSIGN_OR_RETURN(sdk::ResolveDBResult res, tc->ResolveDB(ctx, {name}));
  const auto& results = res.answer.Results;
  if (!results || results->empty() || !(*results)[0].Servers || (*results)[0].Servers->empty()) {
    return Error("could not resolve DB instance: " + name);
  }
  const SystemTime now = ui.clock->Now();
  for (const auto& s : *(*results)[0].Servers) printDBInstance(s, now);
  return Ok();
}

// Each server the name resolves to becomes a target by its ID. The platform returns connection
// information for all of them in one call, with a fixed set of client features.
Result<void> sshInfoFnV2(const Context& ctx, const flag::CliContext& c) {
  kxtui ui(c, ctx);
  KX_TRY(CurrentTeam(ui));
  if (c.Args().size() != 1) return Error("ssh-info: exactly one server name expected");
  // The connection type asked for is the one named, not always ssh.
  const std::string type = c.String("type");
  if (type != "ssh" && type != "rdp") return Error("ssh-info: --type must be ssh or rdp, not " + Quote(type));
  KX_ASSIGN_OR_RETURN(auto tc, ui.TeamClient(true));
  KX_ASSIGN_OR_RETURN(sdk::ResolveResult res, tc->Resolve(ctx, {c.Args()[0]}, false));
  sdk::ConnectionInfoOptions opts;
  for (const auto& r : res.results) {
    for (const auto& s : r.Servers) opts.Targets.push_back(sdk::TargetByServerID(s.ID.id));
  }
  opts.ConnectionType = type;
  opts.ClientFeatures = {"gateways", "on-demand-users", "lmx-password-accounts", "lmx-mfa", "lmx-coarse-grain-access"};
  KX_ASSIGN_OR_RETURN(sdk::ConnectionInfo info, tc->ConnectionInfo(ctx, opts));
  KX_ASSIGN_OR_RETURN(std::string doc, info.MarshalJSON());
  // The marshalled document is re-indented to two spaces when it parses as JSON. Otherwise it is
  // printed as returned.
  nlohmann::ordered_json j = ParseOrderedJSONOrDiscarded(doc);
  std::printf("%s\n", j.is_discarded() ? doc.c_str() : DumpJSON(j, 2).c_str());
  return Ok();
}

}  // namespace

// cat appends in order, so the team flags come after a command's own leading flags (quiet, type)
// and before the rest. db resolve takes only team and instance.
std::vector<Command> ServerEntries() {
  using flag::Flag;
  using flag::Kind;
  const std::vector<Flag>& tiac = flag::TeamFlags();
  const auto& cat = flag::Concat;
  Flag projectsSelector = flag::Selector;
  // Project listings show assigned projects unless another selector is given.
  projectsSelector.default_value = "assigned=true";
  Flag quiet{"quiet,q", Kind::kBool,
             "Only fatal warnings will be output on stderr.\n\texit status will be 0 if the target could be resolved, "
             "non-zero otherwise"};
  // Accepted so that a proxycommand block printed with traffic flags still
  // matches; ignored.
  Flag printTraffic = flag::PrintTrafficInternal, logTraffic = flag::LogTrafficInternal;
  printTraffic.hidden = logTraffic.hidden = true;
  Flag type{"type", Kind::kString, "ssh or rdp"};
  // Required here, and sshInfoFnV2 also rejects any value other than ssh or rdp.
  type.required = true;
  return {
      {.name = "list-projects",
       .usage = "List projects available in the current team",
       .flags = cat(tiac, {projectsSelector, flag::Output, flag::Columns}),
       .action = cliAction("list-projects", listProjectsFn)},
      {.name = "list-servers",
       .usage = "List servers available in the current team",
       .flags = cat(tiac, {flag::Selector, flag::Project, flag::Output, flag::Columns}),
       .action = cliAction("list-servers", listServersFn)},
      {.name = "list-servers-rjson",
       .usage = "List servers available in the current team in Royal TSX JSON format (rJSON)",
       .flags = cat(tiac, {flag::Selector, flag::Project, flag::FileName}),
       .action = cliAction("list-servers", listServersRjsonFn)},
      {.name = "resolve",
       .usage = "Resolves a single server matching the hostname or resolvable identifier specified",
       .args_usage = "HOSTNAME | IDENTIFIER",
       .flags = cat({quiet}, cat(tiac, {printTraffic, logTraffic})),
       .action = cliAction("resolve", resolveFn)},
      {.name = "db",
       .usage = "Database commands",
       .children = {{.name = "resolve",
                     .usage = "Resolve a database server by its name",
                     .flags = {flag::Team, flag::Instance},
                     .action = cliAction("db", dbResolveFn)}}},
      {.name = "ssh-info",
       .usage = "Dump the ssh-info for a server as JSON",
       .flags = cat({type}, cat(tiac, {flag::Selector, flag::Project, flag::Output})),
       .action = cliAction("ssh-info", sshInfoFnV2)},
  };
}

}  // namespace kx::kxt
