// The secrets group: list, describe, reveal, create, update and delete
// secrets and folders of the team vault. Every call goes through one secret
// operation of the team client; a refusal that names access methods hands
// over to the access-method selection.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"
#include "client/lmx/secrets.h"
#include "client/sdk/client.h"
#include "kxt/entries.h"
#include "kxt/interaction/interaction.h"
#include "kxt/kxtui.h"
#include "kxt/secrets.h"
#include "lib/jose/jwe.h"
#include "lib/jose/jwk.h"
#include "localkx/uam_misc/uam_misc.h"

namespace kx::kxt {

namespace sdk = client::sdk;
namespace lmx = client::lmx;

// Trailing slashes go first, so "a/b/" splits like "a/b" into {"a/", "b"}; "/" or "" trims to
// empty and gives {"", ""}.
std::pair<std::string, std::string> getParentFolderPathAndNameFromPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  // The parent keeps its trailing slash, so it can be used as a folder path as is.
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

// Path names ["/", "team"] and Name "db" give the parts ["", "team", "db"], which join to
// "/team/db".
std::string combinePathElements(const lmx::ResolveSecretOrFolderResponse& r) {
  std::vector<std::string> parts;
  // The root folder is named "/": it begins the path rather than adding a
  // segment, so "/" then "db" reads "/db", not "//db".
  for (const auto& p : r.GetPath()) parts.push_back(p.Name == "/" ? "" : p.Name);
  // A root folder resolving to itself adds no segment; its path alone names it.
  if (!r.Name.empty() && r.Name != "/") parts.push_back(r.Name);
  // Only the root left, as one empty part, would otherwise join to "", so it is spelled "/".
  if (parts.size() == 1 && parts[0].empty()) return "/";
  std::string out;
  // A "/" goes between parts only, so the leading empty part from the root becomes the leading
  // slash.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Create and update of a secret need --key and --value first, then every check except list also
// needs --resource-group and --project before its own rules in the switch.
Result<void> secretFlagCheck(const flag::CliContext& c, SecretCheck check) {
  auto need = [&](const std::string& name) -> Result<void> {
    if (!c.IsSet(name)) return Error(fmt::format("must specify --{}", name));
    return Ok();
  };
  if (check == SecretCheck::kCreateSecret || check == SecretCheck::kUpdateSecret) {
    KX_TRY(need("key"));
    KX_TRY(need("value"));
  }
  if (check == SecretCheck::kList) {
    const bool rg = c.IsSet("resource-group"), pr = c.IsSet("project"), path = c.IsSet("path"), id = c.IsSet("id");
    // All of --resource-group, --project and --path or --id, or none of them: --resource-group and
    // --project alone fail, as does --path without --project.
    if (!((rg && pr && (path || id)) || (!rg && !pr && !path && !id))) {
      return Error("must either specify --resource-group, --project, and either --path or id, or none of these options");
    }
    if (path && id) return Error("cannot specify both --path and --id");
    return Ok();
  }
  // Every check but list reaches here, so describe, reveal, update and delete all require both
  // scope flags.
  KX_TRY(need("resource-group"));
  KX_TRY(need("project"));
  switch (check) {
    case SecretCheck::kSecret:
    case SecretCheck::kUpdateSecret:
      // An id names the object alone; without one a secret needs both its folder path and its
      // name.
      if (c.IsSet("id")) {
        if (c.IsSet("path") || c.IsSet("name")) return Error("cannot specify --path or --name with --id");
      } else if (!c.IsSet("path") || !c.IsSet("name")) {
        return Error("must specify --id, or --path and --name");
      }
      break;
    case SecretCheck::kFolder:
      if (c.IsSet("id")) {
        if (c.IsSet("path") || c.IsSet("name")) return Error("cannot specify --path or --name with --id");
      } else if (!c.IsSet("name")) {
        return Error("must either specify id, or --path and name");
      }
      break;
    case SecretCheck::kCreate:
    case SecretCheck::kCreateSecret:
      // Equal answers mean both or neither were given; exactly one parent must be named.
      if (c.IsSet("parent-folder-id") == c.IsSet("path")) return Error("must specify either --path or parent-folder-id");
      if (!c.IsSet("name")) return Error("must specify name");
      break;
    case SecretCheck::kList:
      break;
  }
  return Ok();
}

// Keys and values pair by position; with duplicates allowed, keys [a, a] and values [1, 2] give
// a=2, the later value overwriting the earlier.
Result<sdk::SecretValues> pairSecretValues(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                                           bool allowDuplicates) {
  if (keys.size() != values.size()) return Error("mismatched number of keys and values");
  // Compiled once on first use and shared by every later call.
  static const RE2 pattern(simpleNameRegex);
  sdk::SecretValues out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!RE2::FullMatch(keys[i], pattern)) {
      return Error("invalid format for key. Must contain only alphanumeric characters or _, -, or . Key: " + keys[i]);
    }
    // Checked before the insert, so the first repeat of a key fails the whole pairing.
    if (!allowDuplicates && out.contains(keys[i])) return Error("secret cannot contain duplicate keys");
    out[keys[i]] = values[i];
  }
  return out;
}

// Parses the JWE, decrypts it with the private key, then reads the plaintext as a JSON object of
// string values.
Result<std::vector<SecretValueRow>> decryptSecretValues(const std::string& secretJwe, const jose::Jwk& key,
                                                        const std::vector<std::string>& onlyKeys) {
  KX_ASSIGN_OR_RETURN(jose::Jwe jwe, jose::Parse(secretJwe));
  KX_ASSIGN_OR_RETURN(std::string plain, jose::Decrypt(jwe, key));
  nlohmann::json doc = ParseJSONOrDiscarded(plain);
  // A parse failure and a document that is not an object give the same error.
  if (doc.is_discarded() || !doc.is_object()) return Error("secret values: not a JSON object");
  std::vector<SecretValueRow> rows;
  for (const auto& [k, v] : doc.items()) {
    // Every value is checked before the key filter, so one non-string value fails the reveal even
    // when its key was not asked for.
    if (!v.is_string()) return Error("secret values: value of " + Quote(k) + " is not a string");
    // A requested key that the secret lacks simply gives no row; rows keep the document's order
    // and the caller sorts them.
    if (!onlyKeys.empty() && std::find(onlyKeys.begin(), onlyKeys.end(), k) == onlyKeys.end()) continue;
    rows.push_back({k, v.get<std::string>()});
  }
  return rows;
}

namespace {

template <typename T>
std::string ModelJSON(const T& v) {
  auto j = v.MarshalJSON();
  // A model that fails to marshal prints as an empty object instead of failing the command.
  return j ? *j : "{}";
}

// An absent description prints as an empty text.
template <typename T>
printer::Field Description(const T& v) {
  return printer::OptionalText("description", v.Description.Get());
}

// The path is a list of the folder names along it, printed as "[a b]".
template <typename T>
printer::Field PathField(const T& v) {
  std::vector<std::string> names;
  for (const auto& p : v.GetPath()) names.push_back(p.Name);
  return printer::List("path", names);
}

// Shows the name when set, else the id, else an empty text.
printer::Field NamedField(std::string key, const lmx::NamedObject& o) {
  return printer::Named(std::move(key), o.Id ? &*o.Id : nullptr, o.Name ? &*o.Name : nullptr);
}

// One row of the list command; its keys are those named in that command's default columns.
struct listItem final : printer::Record {
  lmx::SecretOrFolderListResponse v;
  printer::FieldMap Fields() const override {
    return {printer::Text("id", v.Id),
            printer::Text("name", v.Name),
            Description(v),
            printer::Text("type", v.Type.str()),
            NamedField("resource_group", v.ResourceGroup),
            NamedField("project", v.Project)};
  }
  std::string JSON() const override { return ModelJSON(v); }
};

// The describe record for both secrets and folders; either model needs Id, Name, Description and
// GetPath.
template <typename T>
struct objectRecord final : printer::Record {
  T v;
  printer::FieldMap Fields() const override {
    return {printer::Text("id", v.Id), printer::Text("name", v.Name), Description(v), PathField(v)};
  }
  std::string JSON() const override { return ModelJSON(v); }
};

struct valueRecord final : printer::Record {
  SecretValueRow v;
  printer::FieldMap Fields() const override {
    return {printer::Text("key_name", v.KeyName), printer::Text("secret_value", v.SecretValue)};
  }
  // The ordered JSON keeps key_name before secret_value.
  std::string JSON() const override {
    return DumpJSON(nlohmann::ordered_json{{"key_name", v.KeyName}, {"secret_value", v.SecretValue}});
  }
};

// Prints through the shared printer; an empty table is "no secret found".
Result<void> printObjects(const flag::CliContext& c, const std::vector<const printer::Record*>& records,
                          std::vector<std::string> defaultCols, bool headers = true) {
  KX_ASSIGN_OR_RETURN(flag::OutputFormat format, flag::ParseOutput(c));
  KX_ASSIGN_OR_RETURN(std::vector<std::string> cols, flag::ParseColumns(c));
  // --columns replaces the command's defaults when it is given.
  if (cols.empty()) cols = std::move(defaultCols);
  Result<void> printed = printWithOptionalColumnNames(records, format, cols, headers);
  // Only the printer's ErrNoOutput turns into the message and success; any other print error is
  // returned.
  if (!printed && Is(printed.error(), ErrNoOutput)) {
    std::fputs("no secret found\n", stdout);
    return Ok();
  }
  return printed;
}

std::string ProjectName(const flag::CliContext& c) {
  std::string out;
  // The project flag is a list joined by commas: ["a", "b"] gives "a,b".
  for (const auto& p : c.StringSlice("project")) out += (out.empty() ? "" : ",") + p;
  return out;
}

std::unique_ptr<sdk::SecretResolvable> SecretIdentifier(const flag::CliContext& c) {
  // A non-empty --id wins; otherwise the secret is named by folder path and name.
  if (!c.String("id").empty()) {
    auto id = std::make_unique<sdk::IDBasedSecretIdentifier>();
    id->ResourceGroupName = c.String("resource-group");
    id->ProjectName = ProjectName(c);
    id->SecretID = c.String("id");
    return id;
  }
  auto id = std::make_unique<sdk::NameBasedSecretIdentifier>();
  id->ResourceGroupName = c.String("resource-group");
  id->ProjectName = ProjectName(c);
  id->ParentFolderPath = c.String("path");
  id->SecretName = c.String("name");
  return id;
}

// The folder named by `idFlag`, else by the parent path and name.
std::unique_ptr<sdk::SecretFolderResolvable> FolderIdentifier(const flag::CliContext& c, const std::string& idFlag,
                                                              std::string parentPath, std::string name) {
  // idFlag is "id" when naming the folder itself and "parent-folder-id" when naming the parent of
  // a new one.
  if (!c.String(idFlag).empty()) {
    auto id = std::make_unique<sdk::IDBasedSecretFolderIdentifier>();
    id->ResourceGroupName = c.String("resource-group");
    id->ProjectName = ProjectName(c);
    id->SecretFolderID = c.String(idFlag);
    return id;
  }
  auto id = std::make_unique<sdk::NameBasedSecretFolderIdentifier>();
  id->ResourceGroupName = c.String("resource-group");
  id->ProjectName = ProjectName(c);
  id->ParentFolderPath = std::move(parentPath);
  id->SecretFolderName = std::move(name);
  return id;
}

// The folder whose path --path gives whole (list, create).
std::unique_ptr<sdk::SecretFolderResolvable> FolderFromFullPath(const flag::CliContext& c, const std::string& idFlag) {
  // --path "/team/dev" is split into the parent "/team/" and the folder "dev".
  auto [parent, name] = getParentFolderPathAndNameFromPath(c.String("path"));
  return FolderIdentifier(c, idFlag, parent, name);
}

// How the user named the object, for a refusal.
std::string NamedAs(const flag::CliContext& c) {
  // With --path "/team" and --name "db" this gives "/team/db"; with --path "/team/" it gives the
  // same, no doubled slash.
  if (!c.String("id").empty()) return c.String("id");
  std::string path = c.String("path");
  std::string name = c.String("name");
  if (name.empty()) return path;
  if (path.empty()) return name;
  return path + (path.ends_with('/') ? "" : "/") + name;
}

// The access flow: the selection may send an access request. A refusal
// naming no method leaves nothing to choose: it is an error, never success.
Result<void> accessFlow(const Context& ctx, sdk::TeamClient& tc, const sdk::SecretAccess& a,
                        const std::string& displayName, const std::string& namedAs) {
  // Without access methods or a resolved object there is nothing to select, so the refusal is
  // reported as an error.
  if (a.access_methods.empty() || !a.resolved) {
    return Error(fmt::format("access to {} refused by the platform (HTTP 403)", Quote(namedAs)));
  }
  return localkx::uam_misc::SelectUserAccessMethodForSecret(ctx, tc, a.access_methods, displayName, *a.resolved);
}

using SecretFunc = std::function<Result<void>(const Context&, const flag::CliContext&, sdk::TeamClient&)>;

// The flag check, then the session, the current team and the team client.
CommandFunc secretsCommand(SecretCheck check, SecretFunc fn) {
  // The flag check runs before the session is loaded; positional arguments are refused only once
  // the current team is known, and the team client is built last.
  return [check, fn = std::move(fn)](const Context& ctx, const flag::CliContext& c) -> Result<void> {
    KX_TRY(secretFlagCheck(c, check));
    kxtui ui(c, ctx);
    KX_ASSIGN_OR_RETURN(localkx::state::State * st, ui.State());
    KX_ASSIGN_OR_RETURN(localkx::state::TeamPtr team, st->Current());
    if (!team) return errNoEnrolledTeam;
    if (!c.Args().empty()) return Error("secrets does not take arguments");
    KX_ASSIGN_OR_RETURN(auto tc, ui.TeamClient(true));
    return fn(ctx, c, *tc);
  };
}

Result<void> secretFolderListFn(const Context& ctx, const flag::CliContext& c, sdk::TeamClient& tc) {
  std::vector<lmx::SecretOrFolderListResponse> items;
  // With scope flags the given folder's items are listed; without them the user's top-level
  // folders are.
  if (c.IsSet("resource-group")) {
    auto folder = FolderFromFullPath(c, "id");
    KX_ASSIGN_OR_RETURN(auto got, tc.ListSecretFolderItems(ctx, *folder));
    if (got.access_needed) return accessFlow(ctx, tc, got, c.String("path"), NamedAs(c));
    // An answer without a value leaves the list empty.
    if (got.value) items = std::move(*got.value);
  } else {
    KX_ASSIGN_OR_RETURN(items, tc.ListTopLevelSecretFoldersForUser(ctx));
  }
  // Sized up front so the pointers taken below stay valid; growing the vector while taking
  // pointers could move its elements.
  std::vector<listItem> recs(items.size());
  std::vector<const printer::Record*> ptrs;
  for (size_t i = 0; i < items.size(); ++i) {
    recs[i].v = std::move(items[i]);
    ptrs.push_back(&recs[i]);
  }
  return printObjects(c, ptrs, {"name", "type", "id", "resource_group", "project", "description"});
}

template <typename T>
Result<void> printOne(const flag::CliContext& c, const std::optional<T>& v) {
  // An answer with neither a refusal nor a value is treated as an error.
  if (!v) return Error("the platform answered without the object");
  objectRecord<T> rec;
  rec.v = *v;
  return printObjects(c, {&rec}, {"name", "id", "description"});
}

Result<void> secretsDescribeFn(const Context& ctx, const flag::CliContext& c, sdk::TeamClient& tc) {
  KX_ASSIGN_OR_RETURN(auto got, tc.DescribeSecret(ctx, *SecretIdentifier(c)));
  if (got.access_needed) return accessFlow(ctx, tc, got, c.String("name"), NamedAs(c));
  return printOne(c, got.value);
}

Result<void> secretFoldersDescribeFn(const Context& ctx, const flag::CliContext& c, sdk::TeamClient& tc) {
  auto folder = FolderIdentifier(c, "id", c.String("path"), c.String("name"));
  KX_ASSIGN_OR_RETURN(auto got, tc.DescribeSecretFolder(ctx, *folder));
  if (got.access_needed) return accessFlow(ctx, tc, got, c.String("name"), NamedAs(c));
  return printOne(c, got.value);
}

Result<void> secretRevealFn(const Context& ctx, const flag::CliContext& c, sdk::TeamClient& tc) {
  KX_ASSIGN_OR_RETURN(auto got, tc.RevealSecret(ctx, *SecretIdentifier(c), nullptr));
  if (got.access_needed) return accessFlow(ctx, tc, got, c.String("name"), NamedAs(c));
  // Both the encrypted values and the private key are needed to open the secret.
  if (!got.value || !got.private_key) return Error("the platform answered without the secret");
  const std::vector<std::string> keys = c.StringSlice("key");
  KX_ASSIGN_OR_RETURN(std::vector<SecretValueRow> rows, decryptSecretValues(got.value->SecretJwe, *got.private_key, keys));
  // Sorted by key because the decrypted rows follow the JSON document's order.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.KeyName < b.KeyName; });
  if (rows.empty()) {
    std::fputs("no secret found\n", stdout);
    return Ok();
  }
  // With --key given, only the values print, one per line in key order.
  if (!keys.empty()) {
    // The values alone, unpadded: what a script captures is the value.
    for (const auto& r : rows) std::printf("%s\n", r.SecretValue.c_str());
    return Ok();
  }
  // As in the list command, the vector is sized before its elements' addresses are taken.
  std::vector<valueRecord> recs(rows.size());
  std::vector<const printer::Record*> ptrs;
  for (size_t i = 0; i < rows.size(); ++i) {
    recs[i].v = std::move(rows[i]);
    ptrs.push_back(&recs[i]);
  }
  return printObjects(c, ptrs, {"key_name", "secret_value"});
}

Result<void> secretFolderCreateFn(const Context& ctx, const flag::CliContext& c, sdk::TeamClient& tc) {
  // The new folder's parent comes from --parent-folder-id or, split from --path, from its parent
  // path and name.
  auto parent = FolderFromFullPath(c, "parent-folder-id");
  KX_ASSIGN_OR_RETURN(auto got, tc.CreateSecretFolder(ctx, *parent, c.String("name"), c.String("description")));
  if (got.access_needed) return accessFlow(ctx, tc, got, c.String("name"), NamedAs(c));
  std::printf("%s was successfully created\n", Quote(c.String("name")).c_str());
  return Ok();
}

Result<void> secretCreateFn(const Context& ctx, const flag::CliContext& c, sdk::TeamClient& tc) {
  auto parent = FolderFromFullPath(c, "parent-folder-id");
  // Creation refuses repeated keys, while update-secret allows them.
  KX_ASSIGN_OR_RETURN(sdk::SecretValues values, pairSecretValues(c.StringSlice("key"), c.StringSlice("value"), false));
  KX_ASSIGN_OR_RETURN(auto got, tc.CreateSecret(ctx, *parent, c.String("name"), c.String("description"), values));
  if (got.access_needed) return accessFlow(ctx, tc, got, c.String("name"), NamedAs(c));
  std::printf("%s was successfully created\n", Quote(c.String("name")).c_str());
  return Ok();
}

Result<void> secretUpdateFn(const Context& ctx, const flag::CliContext& c, sdk::TeamClient& tc) {
  KX_ASSIGN_OR_RETURN(sdk::SecretValues values, pairSecretValues(c.StringSlice("key"), c.StringSlice("value"), true));
  // Values are passed with an empty new name and no description; update-secret-metadata passes the
  // reverse, a name and description with no values.
  KX_ASSIGN_OR_RETURN(auto got, tc.UpdateSecret(ctx, *SecretIdentifier(c), "", std::nullopt, values));
  // Taken before the access check so the access flow also shows the resolved name when there is
  // one.
  const std::string name = got.resolved ? got.resolved->Name : c.String("name");
  if (got.access_needed) return accessFlow(ctx, tc, got, name, NamedAs(c));
  std::printf("Your changes to %s were successfully saved\n", Quote(name).c_str());
  return Ok();
}

struct metadataChange {
  std::string newName;
  std::optional<std::string> description;
};

// An empty --new-name counts as not given, so --new-name "" with no --description fails.
Result<metadataChange> MetadataChange(const flag::CliContext& c) {
  metadataChange m;
  if (c.IsSet("new-name")) m.newName = c.String("new-name");
  if (c.IsSet("description")) m.description = c.String("description");
  if (m.newName.empty() && !m.description) return Error("must specify either --new-name or --description");
  return m;
}

Result<void> secretUpdateMDFn(const Context& ctx, const flag::CliContext& c, sdk::TeamClient& tc) {
  KX_ASSIGN_OR_RETURN(metadataChange m, MetadataChange(c));
  // No values are passed, only the new name and description.
  KX_ASSIGN_OR_RETURN(auto got, tc.UpdateSecret(ctx, *SecretIdentifier(c), m.newName, m.description, std::nullopt));
  if (got.access_needed) return accessFlow(ctx, tc, got, c.String("name"), NamedAs(c));
  if (!got.value) return Error("the platform answered without the secret");
  std::printf("Your changes to %s were successfully saved\n", Quote(got.value->Name).c_str());
  return Ok();
}

Result<void> secretFolderUpdateFn(const Context& ctx, const flag::CliContext& c, sdk::TeamClient& tc) {
  KX_ASSIGN_OR_RETURN(metadataChange m, MetadataChange(c));
  auto folder = FolderIdentifier(c, "id", c.String("path"), c.String("name"));
  KX_ASSIGN_OR_RETURN(auto got, tc.UpdateSecretFolder(ctx, *folder, m.newName, m.description));
  if (got.access_needed) return accessFlow(ctx, tc, got, c.String("name"), NamedAs(c));
  // The resolved folder prints as its full path; without it, as the user named it.
  const std::string shown = got.resolved ? combinePathElements(*got.resolved) : NamedAs(c);
  std::printf("Your changes to %s were successfully saved\n", Quote(shown).c_str());
  return Ok();
}

// Asks before a deletion unless forced; `what` is "secret" or "secret folder".
Result<void> confirmDeletion(const Context& ctx, const flag::CliContext& c, const std::string& question,
                             const std::string& what) {
  // --force skips the question entirely, so nothing waits on the user.
  if (c.Bool("force")) return Ok();
  auto r = interaction::User().ConfirmWithWarning(ctx, question).Wait(ctx);
  const std::string prefix = what + " deletion canceled";
  // A failed wait, a closed channel with no answer, and an error in the answer each keep the
  // original error inside the message.
  if (!r) return r.error().Embed(prefix + ": " + r.error().Message());
  if (!*r) return interaction::ErrChannelClosed.Embed(prefix + ": " + interaction::ErrChannelClosed.Message());
  if ((*r)->Err) {
    const Error& e = *(*r)->Err;
    // A cancellation gives only the prefix, with no cause after it.
    if (Is(e, kErrCanceled)) return Error(prefix);
    return e.Embed(prefix + ": " + e.Message());
  }
  // A "no" answer cancels with "by user".
  if (!(*r)->Result) return Error(prefix + " by user");
  return Ok();
}

// The user confirms before any request is sent, so a refusal or cancellation deletes nothing.
Result<void> secretDeleteFn(const Context& ctx, const flag::CliContext& c, sdk::TeamClient& tc) {
  KX_TRY(confirmDeletion(ctx, c,
                         "This will permanently delete the secret. This action CANNOT be undone. Are you sure you "
                         "want to delete this secret?",
                         "secret"));
  KX_ASSIGN_OR_RETURN(auto got, tc.DeleteSecret(ctx, *SecretIdentifier(c)));
  // Taken before the access check, so the access flow also gets the resolved name.
  const std::string name = got.resolved ? got.resolved->Name : NamedAs(c);
  if (got.access_needed) return accessFlow(ctx, tc, got, name, NamedAs(c));
  std::printf("%s was successfully deleted\n", Quote(name).c_str());
  return Ok();
}

// The folder's contents go with it, as the question warns.
Result<void> secretFolderDeleteFn(const Context& ctx, const flag::CliContext& c, sdk::TeamClient& tc) {
  KX_TRY(confirmDeletion(ctx, c,
                         "This will permanently delete the folder and all its contents. This action CANNOT be "
                         "undone. Are you sure you want to delete this secret folder?",
                         "secret folder"));
  auto folder = FolderIdentifier(c, "id", c.String("path"), c.String("name"));
  KX_ASSIGN_OR_RETURN(auto got, tc.DeleteSecretFolder(ctx, *folder));
  if (got.access_needed) return accessFlow(ctx, tc, got, c.String("name"), NamedAs(c));
  const std::string shown = got.resolved ? combinePathElements(*got.resolved) : NamedAs(c);
  std::printf("%s was successfully deleted\n", Quote(shown).c_str());
  return Ok();
}

}  // namespace

std::vector<Command> SecretsEntries() {
  using flag::Flag;
  // Every command gets the team, instance, account, config-file and scope flags.
  const std::vector<Flag> common = {flag::Team,          flag::Instance,     flag::Account,
                                    flag::ConfigFile,    flag::ResourceGroup, flag::ProjectName};
  // Appends a command's own flags after the common ones, leaving the common list unchanged.
  auto with = [&](std::vector<Flag> extra) {
    std::vector<Flag> out = common;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  const std::vector<Flag> secretIDs = {flag::SecretPath, flag::SecretName, flag::SecretID};
  const std::vector<Flag> folderIDs = {flag::SecretFolderPath, flag::SecretFolderName, flag::SecretFolderID};
  const auto& cat = flag::Concat;
  const std::vector<Flag> secretFlags = with(secretIDs), folderFlags = with(folderIDs);
  const std::vector<Flag> out = {flag::Output, flag::Columns};
  // Each action runs through secretsCommand, so its flag check passes and the team client exists
  // before fn runs; the label goes to cliAction.
  auto entry = [](std::string name, std::string usage, std::vector<Flag> flags, std::string label, SecretCheck check,
                  SecretFunc fn) {
    return Command{.name = std::move(name),
                   .usage = std::move(usage),
                   .flags = std::move(flags),
                   .action = cliAction(std::move(label), secretsCommand(check, std::move(fn)))};
  };
  Command group{.name = "secrets", .usage = "Manage secrets in the team vault"};
  // List and describe take the output and column flags; reveal and the write commands take none.
  group.children = {
      entry("list", "List secrets", cat(with({flag::SecretFolderID, flag::SecretFolderPath}), out), "list",
            SecretCheck::kList, secretFolderListFn),
      entry("describe", "Describe a secret", cat(secretFlags, out), "describe", SecretCheck::kSecret,
            secretsDescribeFn),
      entry("describe-folder", "Describe a secret folder", cat(folderFlags, out), "describe-folder",
            SecretCheck::kFolder, secretFoldersDescribeFn),
      entry("reveal", "Reveal a secret", cat(secretFlags, {flag::SecretKey}), "reveal", SecretCheck::kSecret,
            secretRevealFn),
      entry("create-folder", "Create a secret folder",
            with({flag::SecretFolderPath, flag::SecretFolderName, flag::ParentFolderID, flag::SecretDescription}),
            "create-folder", SecretCheck::kCreate, secretFolderCreateFn),
      entry("create", "Create a secret",
            with({flag::SecretPath, flag::SecretName, flag::ParentFolderID, flag::SecretDescription, flag::SecretKey,
                  flag::SecretValue}),
            "create", SecretCheck::kCreateSecret, secretCreateFn),
      entry("update-secret",
            "Update a secret's values. All key value pairs will be removed and replaced with the provided keys and "
            "values. To update a secret's name or description, use update-secret-metadata",
            cat(secretFlags, {flag::SecretKey, flag::SecretValue}), "update-secret", SecretCheck::kUpdateSecret,
            secretUpdateFn),
      entry("update-secret-metadata",
            "Update a secret's name or description. To update a secret's values, use update-secret",
            cat(secretFlags, {flag::SecretNewName, flag::SecretDescription}), "update-secret-metadata",
            SecretCheck::kSecret, secretUpdateMDFn),
      entry("update-folder-metadata", "Update a secret folder's name or description",
            cat(folderFlags, {flag::SecretFolderNewName, flag::SecretDescription}), "update-folder",
            SecretCheck::kFolder, secretFolderUpdateFn),
      entry("delete", "Delete a secret", cat(secretFlags, {flag::Force}), "delete", SecretCheck::kSecret,
            secretDeleteFn),
      entry("delete-folder", "Delete a secret folder", cat(folderFlags, {flag::Force}), "delete-folder",
            SecretCheck::kFolder, secretFolderDeleteFn),
  };
  return {group};
}

}  // namespace kx::kxt
