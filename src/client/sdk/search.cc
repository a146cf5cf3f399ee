// Project and server search, and the records' label lookup.
#include "client/sdk/search.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "cachedhttp/tracing.h"
#include "client/lmx/client.h"
#include "client/sdk/call.h"
#include "client/sdk/paging.h"
#include "client/sdk/remote_client.h"
#include "client/sdk/search_wire.h"
#include "lib/ssh/keys.h"

namespace kx::client::sdk {

namespace {

using nlohmann::json;

// Label and detail numbers are doubles: shortest form, with an exponent
// below 1e-4 and from 1e+06 on.
std::string FormatFloat(double v) {
  // First writes the shortest scientific form just to learn the exponent. Example: 1234567.0 gives
  // "1.234567e+06" with exponent 6 and is kept. 0.5 gives "5e-01" with exponent -1, so the
  // shortest fixed form "0.5" is returned. Zero always takes the fixed path and gives "0".
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  int exp = e == std::string::npos ? 0 : std::stoi(s.substr(e + 1));
  if (v != 0 && (exp < -4 || exp >= 6)) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Every number goes through double and FormatFloat, so 3 prints as "3". A null is "" at top level
// but "<nil>" inside an array. Arrays are bracketed and space-separated: [1,"a",null] gives "[1 a
// <nil>]". Objects fall back to JSON text.
std::string ValueText(const json& v, bool top) {
  switch (v.type()) {
    case json::value_t::null: return top ? "" : "<nil>";
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return FormatFloat(double(v.get<int64_t>()));
    case json::value_t::number_unsigned: return FormatFloat(double(v.get<uint64_t>()));
    case json::value_t::number_float: return FormatFloat(v.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += ValueText(v[i], false);
      }
      return out + "]";
    }
    default: return WriteJSON(v);
  }
}

// Example: {"a","b"} gives "[a b]"; an empty list gives "[]".
std::string ListText(const std::vector<std::string>& l) { return fmt::format("[{}]", fmt::join(l, " ")); }

// `rest` set: a key of a JSON object field; otherwise the whole value.
std::string ObjectText(const JsonValue& obj, const std::string* rest) {
  const json& j = obj.json();
  if (!rest) return j.is_null() ? "" : ValueText(j, true);
  if (!j.is_object()) return "";
  auto it = j.find(*rest);
  return it == j.end() ? "" : ValueText(*it, true);
}

// Empty values are left out of the query entirely, not sent as empty parameters.
void AddPair(lmx::QueryParams& q, const std::string& key, const std::string& v) {
  if (!v.empty()) q[key].push_back(v);
}

// A count of 0 and an empty selector are left out, so the server applies its own defaults.
void AddCommon(lmx::QueryParams& q, const std::optional<labels::Selector>& sel, int64_t count,
               const std::string& offset) {
  if (sel && !sel->Empty()) q["selector"].push_back(sel->String());
  if (count != 0) q["count"].push_back(std::to_string(count));
  AddPair(q, "offset", offset);
}

// One page after another by the answers' next links.
template <typename T>
Result<void> searchPages(remoteClient& rc, const Context& ctx, const char* span, const std::string& first_path,
                   const std::function<Result<bool>(std::vector<T>&)>& pager) {
  // The first request goes to a team-relative path. Every later one follows the absolute next link
  // from the response headers, with team scoping off. NextPages is built once from the first
  // response URL. The loop stops when the pager returns false or no next link is found. Each
  // request gets its own span.
  std::string target = first_path;
  bool absolute = false;
  std::optional<NextPages> pages;
  while (true) {
    cachedhttp::ScopedSpan sctx_span(ctx, span);
    Context sctx = sctx_span.ctx();
    std::vector<T> page;
    // A null root or a missing or null "list" gives an empty page, not an error. Any other shape,
    // or a bad record, fails the whole search.
    Decoder d = [&](const json& j) -> Result<void> {
      if (!j.is_object()) {
        if (j.is_null()) return Ok();
        return Error("json: cannot decode a non-object into the page answer");
      }
      auto it = j.find("list");
      if (it == j.end() || it->is_null()) return Ok();
      if (!it->is_array()) return Error("json: page list is not a list");
      for (const json& e : *it) {
        T rec;
        KX_TRY(wire::DecodeRecord(e, rec));
        page.push_back(std::move(rec));
      }
      return Ok();
    };
    CallResult r = rc.send(sctx, {.method = "GET", .path = target, .absolute = absolute, .team = !absolute,
                                  .retry = false},
                           &d);
    KX_TRY(r.status);
    // The pager runs on every page, even an empty one, before any next link is looked at.
    KX_ASSIGN_OR_RETURN(bool more, pager(page));
    if (!more) return Ok();
    if (!pages) pages.emplace(r.url);
    KX_ASSIGN_OR_RETURN(std::optional<std::string> next, pages->Next(r.header));
    if (!next) return Ok();
    target = std::move(*next);
    absolute = true;
  }
}

// Gathers every page into one vector. The pager always returns true, so all pages are fetched.
template <typename T, typename F>
Result<std::vector<T>> collect(remoteClient& rc, const Context& ctx, const char* span, const char* page_span,
                               const std::string& first_path, const F& filter) {
  cachedhttp::ScopedSpan sctx_span(ctx, span);
  Context sctx = sctx_span.ctx();
  std::vector<T> out;
  std::function<Result<bool>(std::vector<T>&)> pager = [&](std::vector<T>& page) -> Result<bool> {
    for (T& rec : page) {
      // The flag must be set before Matches, because label lookups through Get return "" while it
      // is false. The selector is then checked on the client as well as in the query.
      rec.selectable = true;
      if (!filter.Selector || filter.Selector->Matches(rec)) out.push_back(std::move(rec));
    }
    return true;
  };
  KX_TRY(searchPages<T>(rc, sctx, page_span, first_path, pager));
  return out;
}

}  // namespace

// A zero value prints a fixed text. Otherwise the time is shifted by the offset, and the fraction
// is printed with trailing zeros trimmed. The zone is printed twice, except that a zero offset
// names "UTC". Example: offset -90 at 10:05:00.5 gives "10:05:00.5 -0130 -0130".
std::string DateTime::String() const {
  if (IsZero()) return "0001-01-01 00:00:00 +0000 UTC";
  auto local = time + std::chrono::minutes(offset_minutes);
  auto days = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{days};
  auto tod = local - days;
  auto h = std::chrono::duration_cast<std::chrono::hours>(tod);
  auto m = std::chrono::duration_cast<std::chrono::minutes>(tod - h);
  auto s = std::chrono::duration_cast<std::chrono::seconds>(tod - h - m);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tod - h - m - s).count();
  std::string frac;
  if (ns) {
    frac = fmt::format(".{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
  }
  int off = std::abs(offset_minutes);
  std::string zone = fmt::format("{}{:02d}{:02d}", offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), h.count(), m.count(), s.count(), frac, zone,
                     offset_minutes == 0 ? "UTC" : zone);
}

// A field that exists but is empty counts as absent.
bool Selectable::Has(const std::string& label) const { return selectable && !Get(label).empty(); }

// Splits at the first dot: "labels.env" asks field "labels" for key "env", while "os" passes no
// key. Unknown names, and any lookup on a record that is not selectable, give "".
std::string Selectable::Get(const std::string& label) const {
  if (!selectable) return "";
  size_t dot = label.find('.');
  std::string name = label.substr(0, dot);
  std::string rest = dot == std::string::npos ? "" : label.substr(dot + 1);
  return field(name, dot == std::string::npos ? nullptr : &rest).value_or("");
}

// Project fields have no sub-keys, so any dotted label gives no value.
std::optional<std::string> Project::field(const std::string& name, const std::string* rest) const {
  if (rest) return std::nullopt;
  if (name == "name") return Name;
  if (name == "team") return TeamName;
  if (name == "force_shared_ssh_users") return ForceSharedSSHUsers ? "true" : "false";
  if (name == "shared_admin_user_name") return SharedAdminUserName;
  if (name == "shared_standard_user_name") return SharedStandardUserName;
  if (name == "create_server_users") return CreateServerUsers ? "true" : "false";
  if (name == "require_preauth_for_creds") return RequirePreauthForCreds ? "true" : "false";
  if (name == "user_on_demand_period") return std::to_string(UserOnDemandPeriod);
  if (name == "next_unix_uid") return std::to_string(NextUnixUID);
  if (name == "next_unix_gid") return std::to_string(NextUnixGID);
  return std::nullopt;
}

// instance_details and labels are tested before the sub-key check, so only they accept a dotted
// label. An unset bastion or canonical name reads as "".
std::optional<std::string> Server::field(const std::string& name, const std::string* rest) const {
  if (name == "instance_details") return ObjectText(RawInstanceDetails, rest);
  if (name == "labels") return ObjectText(Labels, rest);
  if (rest) return std::nullopt;
  if (name == "team_name") return TeamName;
  if (name == "id") return ID.id;
  if (name == "project_name") return ProjectName;
  if (name == "hostname") return Hostname;
  if (name == "alt_names") return ListText(AltNames);
  if (name == "bastion") return Bastion.value_or("");
  if (name == "canonical_name") return CanonicalName.value_or("");
  if (name == "access_address") return AccessAddress;
  if (name == "os") return OS;
  if (name == "os_type") return OSType;
  if (name == "services") return ListText(Services);
  if (name == "kxtd_version") return KXTDVersion;
  if (name == "registered_at") return RegisteredAt.String();
  if (name == "last_seen") return LastSeen.String();
  if (name == "cloud_provider") return CloudProvider;
  if (name == "ssh_host_keys") return ListText(SSHHostKeys);
  if (name == "broker_host_certs") return ListText(BrokerHostCerts);
  if (name == "state") return State;
  if (name == "managed") return Managed ? "true" : "false";
  return std::nullopt;
}

const std::vector<std::string>& ProjectFieldNames() {
  // Built once on first call and returned by reference.
  static const std::vector<std::string> names = {
      "name", "team", "force_shared_ssh_users", "shared_admin_user_name", "shared_standard_user_name",
      "create_server_users", "require_preauth_for_creds", "user_on_demand_period", "next_unix_uid",
      "next_unix_gid", "Selectable"};
  return names;
}

const std::vector<std::string>& ServerFieldNames() {
  static const std::vector<std::string> names = {
      "team_name", "id", "project_name", "hostname", "alt_names", "bastion", "canonical_name",
      "access_address", "os", "os_type", "services", "kxtd_version", "registered_at", "last_seen",
      "cloud_provider", "ssh_host_keys", "broker_host_certs", "instance_details", "state", "managed",
      "labels", "Selectable"};
  return names;
}

// Only the part before the first dot is checked, so "labels.anything" passes whenever "labels" is
// listed. The first unknown key stops validation with an error.
Result<void> SelectorBestEffortValidate(const labels::Selector& selector, const std::vector<std::string>& field_names,
                                  const std::vector<std::string>& additional_keys) {
  for (const auto& r : selector.Requirements()) {
    std::string part = r.Key().substr(0, r.Key().find('.'));
    auto known = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), part) != v.end(); };
    if (!known(field_names) && !known(additional_keys)) {
      return Error(fmt::format("selector: '{}' is not a known key", part));
    }
  }
  return Ok();
}

// Each host key becomes one line: the hosts joined by commas, a space, the key text, then a
// newline. Any line that can't be parsed fails the whole call. An empty host list leaves each line
// starting with a space.
Result<std::vector<std::string>> Server::KnownHosts(const std::vector<std::string>& hosts) const {
  std::string prefix = fmt::format("{}", fmt::join(hosts, ","));
  std::vector<std::string> out;
  for (const auto& line : SSHHostKeys) {
    KX_ASSIGN_OR_RETURN(ssh::AuthorizedKeyLine k, ssh::ParseAuthorizedKey(line));
    out.push_back(prefix + " " + k.key.AuthorizedKey() + "\n");
  }
  return out;
}

std::string ProjectsFilter::toQueryString() const {
  lmx::QueryParams q;
  AddCommon(q, Selector, Count, Offset);
  if (Assigned) q["self"].push_back("true");
  return lmx::EncodeQuery(q);
}

// Removes every "assigned" requirement from the selector and turns it into a flag by testing it
// against assigned=true. So "assigned=true" sets true and "assigned!=true" sets false; if there
// are several, the last one wins. All other requirements are kept.
ProjectsFilter NewProjectFilterFromSelectors(const labels::Selector& selector) {
  ProjectsFilter f;
  labels::Selector rest;
  const labels::Set assigned(std::map<std::string, std::string>{{"assigned", "true"}});
  for (const auto& r : selector.Requirements()) {
    if (r.Key() == "assigned") {
      f.Assigned = r.Matches(assigned);
    } else {
      rest.Add(r);
    }
  }
  f.Selector = std::move(rest);
  return f;
}

// Copies only equality and "in" requirements onto the server-side query fields; other operators
// are left for client-side matching. The 17 removed characters are "instance_details.", so
// "instance_details.region=x" sets InstanceDetails["region"].
void ServerFilter::applySelectorAgainstAPI(const labels::Selector& selector) {
  for (const auto& r : selector.Requirements()) {
    const std::string& key = r.Key();
    switch (r.Op()) {
      case labels::Operator::kEquals:
      case labels::Operator::kDoubleEquals: {
        const std::string& v = r.Values().at(0);
        if (key == "state") State = v;
        else if (key == "hostname") Hostname = v;
        else if (key == "project_name") ProjectName = {v};
        else if (key == "cloud_provider") CloudProvider = v;
        else if (key.starts_with("instance_details.")) InstanceDetails[key.substr(17)] = v;
        break;
      }
      case labels::Operator::kIn:
        if (key == "project_name") ProjectName = r.Values();
        break;
      default: break;
    }
  }
}

std::string ServerFilter::toQueryString() const {
  lmx::QueryParams q;
  // Each project name becomes its own repeated project_name parameter.
  for (const auto& p : ProjectName) q["project_name"].push_back(p);
  AddPair(q, "hostname", Hostname);
  AddPair(q, "alt_names_contains", AltNamesContains);
  AddPair(q, "cloud_provider", CloudProvider);
  AddPair(q, "state", State);
  for (const auto& [k, v] : InstanceDetails) q["instance_details." + k].push_back(v);
  AddCommon(q, Selector, Count, Offset);
  return lmx::EncodeQuery(q);
}

Result<void> remoteClient::SearchProjectsPages(const Context& ctx, const ProjectsFilter* filter,
                                         const SearchProjectsPagerFunc& pager) {
  // A null filter sends no query string at all.
  std::string path = filter ? "/projects?" + filter->toQueryString() : "/projects";
  return searchPages<Project>(*this, ctx, "client.SearchProjectsPages", path, pager);
}

Result<void> remoteClient::SearchServersPages(const Context& ctx, const ServerFilter* filter,
                                        const SearchServersPagerFunc& pager) {
  std::string path = filter ? "/servers?" + filter->toQueryString() : "/servers";
  return searchPages<Server>(*this, ctx, "client.SearchServersPages", path, pager);
}

Result<std::vector<Project>> remoteClient::SearchProjects(const Context& ctx, ProjectsFilter* filter) {
  if (!filter) return Error("SearchProjects: a filter is required");
  // A count of 0 is replaced with 100 on the caller's own filter, which the caller sees after the
  // call.
  if (filter->Count == 0) filter->Count = 100;
  return collect<Project>(*this, ctx, "client.SearchProjects", "client.SearchProjectsPages",
                          "/projects?" + filter->toQueryString(), *filter);
}

Result<std::vector<Server>> remoteClient::searchServers(const Context& ctx, ServerFilter* filter) {
  if (!filter) return Error("searchServers: a filter is required");
  if (filter->Count == 0) filter->Count = 100;
  return collect<Server>(*this, ctx, "client.searchServers", "client.SearchServersPages",
                         "/servers?" + filter->toQueryString(), *filter);
}

// Writes State ACTIVE into the caller's filter, or into a local one when none is given, and fills
// in the default count. The result keeps servers that are ACTIVE or were last seen in the past 96
// hours.
Result<std::vector<Server>> remoteClient::RecentServers(const Context& ctx, ServerFilter* filter) {
  ServerFilter own;
  if (!filter) filter = &own;
  filter->State = "ACTIVE";
  if (filter->Count == 0) filter->Count = 100;
  KX_ASSIGN_OR_RETURN(std::vector<Server> all, searchServers(ctx, filter));
  const SystemTime since = clock().Now() - std::chrono::hours(96);
  std::vector<Server> out;
  for (Server& s : all) {
    if (s.State == "ACTIVE" || s.LastSeen.time > since) out.push_back(std::move(s));
  }
  return out;
}

namespace {

wire::ojson DateTimeJSON(const DateTime& t) {
  // The offset is turned from minutes into seconds, so the text carries the record's own offset
  // with nanosecond precision.
  return kx::FormatRFC3339Nano(t.time, std::chrono::seconds(int64_t(t.offset_minutes) * 60));
}

wire::ojson Texts(const std::vector<std::string>& v) { return wire::ojson(v); }

}  // namespace

// Writes the keys that DecodeRecord reads, so UnmarshalServer can read the text back. Bastion and
// canonical name are left out when unset. The two JSON objects are copied into ordered JSON by
// round-tripping them through text.
std::string MarshalJSON(const Server& s) {
  wire::ojson j = wire::ojson::object();
  j["team_name"] = s.TeamName;
  j["id"] = s.ID.id;
  j["project_name"] = s.ProjectName;
  j["hostname"] = s.Hostname;
  j["alt_names"] = Texts(s.AltNames);
  if (s.Bastion) j["bastion"] = *s.Bastion;
  if (s.CanonicalName) j["canonical_name"] = *s.CanonicalName;
  j["access_address"] = s.AccessAddress;
  j["os"] = s.OS;
  j["os_type"] = s.OSType;
  j["services"] = Texts(s.Services);
  j["kxtd_version"] = s.KXTDVersion;
  j["registered_at"] = DateTimeJSON(s.RegisteredAt);
  j["last_seen"] = DateTimeJSON(s.LastSeen);
  j["cloud_provider"] = s.CloudProvider;
  j["ssh_host_keys"] = Texts(s.SSHHostKeys);
  j["broker_host_certs"] = Texts(s.BrokerHostCerts);
  j["instance_details"] = wire::ojson::parse(DumpJSON(s.RawInstanceDetails.json()));
  j["state"] = s.State;
  j["managed"] = s.Managed;
  j["labels"] = wire::ojson::parse(DumpJSON(s.Labels.json()));
  return DumpJSON(j);
}

// Unparseable text fails with "invalid JSON". Decoded servers are marked selectable, just like
// search results.
Result<Server> UnmarshalServer(std::string_view text) {
  auto j = ParseJSONOrDiscarded(text);
  if (j.is_discarded()) return Error("invalid JSON");
  Server s;
  KX_TRY(wire::DecodeRecord(j, s));
  s.selectable = true;
  return s;
}

namespace wire {

namespace {

// An absent or null key leaves `out` unchanged, so an unset value stays nullopt.
Result<void> OptionalText(const json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Error(fmt::format("json: {} is not text", key));
  out = it->get<std::string>();
  return Ok();
}

// An absent or null key leaves the zero time. Decode errors are wrapped with the key name.
Result<void> Time(const json& j, const char* key, DateTime& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  KX_ASSIGN_OR_WRAP(out, DecodeDateTime(*it), key);
  return Ok();
}

// Unlike the helpers above, a null value is stored; only an absent key leaves `out` unchanged.
Result<void> Object(const json& j, const char* key, JsonValue& out) {
  auto it = j.find(key);
  if (it == j.end()) return Ok();
  if (!it->is_object() && !it->is_null()) return Error(fmt::format("json: {} is not an object", key));
  out = *it;
  return Ok();
}

Result<void> RequireObject(const json& j, const char* what) {
  if (!j.is_object()) return Error(fmt::format("json: cannot decode a non-object into {}", what));
  return Ok();
}

}  // namespace

Result<DateTime> DecodeDateTime(const json& j) {
  if (!j.is_string()) return Error("time: not a string");
  KX_ASSIGN_OR_RETURN(ZonedTime z, ParseRFC3339(j.get<std::string>()));
  // The offset is turned from seconds into minutes by integer division: +05:30 is 19800 s, which
  // gives 330.
  return DateTime{z.time, int(z.offset.count() / 60)};
}

// Fields are decoded in order, and the first failure returns with `out` partly filled.
Result<void> DecodeRecord(const json& j, Project& out) {
  KX_TRY(RequireObject(j, "Project"));
  KX_TRY(Field(j, "name", out.Name));
  KX_TRY(Field(j, "team", out.TeamName));
  KX_TRY(Field(j, "force_shared_ssh_users", out.ForceSharedSSHUsers));
  KX_TRY(Field(j, "shared_admin_user_name", out.SharedAdminUserName));
  KX_TRY(Field(j, "shared_standard_user_name", out.SharedStandardUserName));
  KX_TRY(Field(j, "create_server_users", out.CreateServerUsers));
  KX_TRY(Field(j, "require_preauth_for_creds", out.RequirePreauthForCreds));
  KX_TRY(Field(j, "user_on_demand_period", out.UserOnDemandPeriod));
  KX_TRY(Field(j, "next_unix_uid", out.NextUnixUID));
  KX_TRY(Field(j, "next_unix_gid", out.NextUnixGID));
  return Ok();
}

Result<void> DecodeRecord(const json& j, Server& out) {
  KX_TRY(RequireObject(j, "Server"));
  KX_TRY(Field(j, "team_name", out.TeamName));
  KX_TRY(Field(j, "id", out.ID.id));
  KX_TRY(Field(j, "project_name", out.ProjectName));
  KX_TRY(Field(j, "hostname", out.Hostname));
  KX_TRY(Field(j, "alt_names", out.AltNames));
  KX_TRY(OptionalText(j, "bastion", out.Bastion));
  KX_TRY(OptionalText(j, "canonical_name", out.CanonicalName));
  KX_TRY(Field(j, "access_address", out.AccessAddress));
  KX_TRY(Field(j, "os", out.OS));
  KX_TRY(Field(j, "os_type", out.OSType));
  KX_TRY(Field(j, "services", out.Services));
  KX_TRY(Field(j, "kxtd_version", out.KXTDVersion));
  KX_TRY(Time(j, "registered_at", out.RegisteredAt));
  KX_TRY(Time(j, "last_seen", out.LastSeen));
  KX_TRY(Field(j, "cloud_provider", out.CloudProvider));
  KX_TRY(Field(j, "ssh_host_keys", out.SSHHostKeys));
  KX_TRY(Field(j, "broker_host_certs", out.BrokerHostCerts));
  KX_TRY(Object(j, "instance_details", out.RawInstanceDetails));
  KX_TRY(Field(j, "state", out.State));
  KX_TRY(Field(j, "managed", out.Managed));
  KX_TRY(Object(j, "labels", out.Labels));
  return Ok();
}

}  // namespace wire

}  // namespace kx::client::sdk
