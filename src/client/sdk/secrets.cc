// Secrets and secret folders through the REST SDK: every operation but the
// top-level listing resolves its identifier first, and a 403 names the access
// methods that would let the user in.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "client/lmx/client.h"
#include "client/lmx/response.h"
#include "client/lmx/services.h"
#include "client/lmx/vault_encrypt.h"
#include "client/sdk/paging.h"
#include "client/sdk/remote_client.h"
#include "lib/jose/jwk.h"

namespace kx::client::sdk {

namespace {

// A secret write has values to seal but the team vault has no key.
const Error kErrVaultHasNoKey = Error::Sentinel("the team vault has no key to seal the secret's values to");

struct Prepared {
  std::unique_ptr<lmx::APIClient> api;
  lmx::ResolveSecretOrFolderResponse target;
  std::string group_id, project_id;
};

Result<Prepared> Prepare(remoteClient& rc, const Context& ctx, const ResolvableSecretOrFolder& id) {
  Prepared p;
  KX_ASSIGN_OR_RETURN(p.api, rc.lmxClient());
  KX_ASSIGN_OR_RETURN(p.target, rc.ResolveSecretOrSecretFolder(ctx, id));
  p.group_id = p.target.ResourceGroup.GetId();
  p.project_id = p.target.Project.GetId();
  return p;
}

// True when `err` is the platform's 403 naming access methods; fills `out`.
bool AccessNeeded(const Error& err, const Prepared& p, SecretAccess& out) {
  const auto* nd = err.As<lmx::ErrNonDefaultResponse>();
  if (!nd || nd->StatusCode != 403) return false;
  const auto* body = std::any_cast<lmx::ListTopLevelSecretFoldersForProject403Response>(&nd->Result);
  if (!body) return false;
  out.access_needed = true;
  out.access_methods = body->GetList();
  out.resolved = p.target;
  return true;
}

// Success, access needed, or the failure.
template <typename T, typename Answer>
Result<SecretResult<T>> Outcome(Answer got, const Prepared& p, bool with_resolved) {
  SecretResult<T> out;
  if (got.error) {
    if (AccessNeeded(*got.error, p, out)) return out;
    return *got.error;
  }
  if (got.result) out.value = std::move(*got.result);
  if (with_resolved) out.resolved = p.target;
  return out;
}

Result<SecretAccess> Outcome(lmx::ApiResponse got, const Prepared& p) {
  SecretAccess out;
  if (got.error) {
    if (AccessNeeded(*got.error, p, out)) return out;
    return *got.error;
  }
  out.resolved = p.target;
  return out;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && FromHex(s[i + 1]) >= 0 && FromHex(s[i + 2]) >= 0) {
      out += char(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The next page's offset; none when there is no next page. `pages` starts
// with the first answer.
Result<std::optional<std::string>> NextOffset(const std::optional<lmx::HTTPResponse>& resp,
                                              std::optional<NextPages>& pages) {
  if (!resp) return std::optional<std::string>();
  if (!pages) pages.emplace(resp->RequestURL);
  KX_ASSIGN_OR_RETURN(std::optional<std::string> link, pages->Next(resp->Header));
  if (!link) return std::optional<std::string>();
  const std::string& next = *link;
  // The query as written: a parsed one has its escapes already undone.
  std::string_view q = next;
  q = q.substr(0, q.find('#'));
  q = q.find('?') == std::string_view::npos ? std::string_view() : q.substr(q.find('?') + 1);
  std::vector<std::string> offsets;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) != "offset") continue;
    offsets.push_back(eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1)));
  }
  if (offsets.size() != 1) return Error("invalid offset");
  return std::optional<std::string>(offsets[0]);
}

std::string EncodeValues(const std::optional<SecretValues>& values) {
  if (!values) return "null";
  return DumpJSON(nlohmann::json(*values));  // keys in sorted order
}

// Seals the values to the team vault's key. No text back means the vault
// has no key: that stops a write of values, not a rename.
Result<lmx::EncryptedString> Seal(lmx::APIClient& api, const std::optional<SecretValues>& values, bool required) {
  auto sealed = api.Encrypt(EncodeValues(values));
  lmx::EncryptedString out;
  if (sealed) {
    out = std::move(*sealed);
  } else if (!sealed.error().Is(lmx::kErrNoVaultKey)) {
    return sealed.error();
  }
  if (out.Payload.empty() && required) return kErrVaultHasNoKey;
  return out;
}

}  // namespace

Result<lmx::ResolveSecretOrFolderResponse> remoteClient::ResolveSecretOrSecretFolder(
    const Context& ctx, const ResolvableSecretOrFolder& id) {
  KX_ASSIGN_OR_RETURN(std::unique_ptr<lmx::APIClient> api, lmxClient());
  auto got = api->SecretsAPI->ResolveSecretOrFolder(ctx, team_name_).ResolveSecretOrFolderRequest(id.ToResolveRequest()).Execute();
  if (got.error) return *got.error;
  if (!got.result) return Error("secret resolution answered without a record");
  return std::move(*got.result);
}

Result<std::vector<lmx::SecretOrFolderListResponse>> remoteClient::ListTopLevelSecretFoldersForUser(
    const Context& ctx) {
  KX_ASSIGN_OR_RETURN(std::unique_ptr<lmx::APIClient> api, lmxClient());
  std::vector<lmx::SecretOrFolderListResponse> items;
  std::optional<std::string> offset;
  std::optional<NextPages> pages;
  for (;;) {
    auto req = api->SecretsAPI->ListTopLevelSecretFoldersForUser(ctx, team_name_);
    if (offset) req = req.Offset(*offset);
    auto got = req.Execute();
    if (got.error) return *got.error;
    if (got.result) {
      const auto& page = got.result->GetList();
      items.insert(items.end(), page.begin(), page.end());
    }
    KX_ASSIGN_OR_RETURN(offset, NextOffset(got.response, pages));
    if (!offset) return items;
  }
}

Result<SecretResult<std::vector<lmx::SecretOrFolderListResponse>>> remoteClient::ListSecretFolderItems(
    const Context& ctx, const SecretFolderResolvable& folder) {
  KX_ASSIGN_OR_RETURN(Prepared p, Prepare(*this, ctx, folder));
  SecretResult<std::vector<lmx::SecretOrFolderListResponse>> out;
  std::vector<lmx::SecretOrFolderListResponse> items;
  std::optional<std::string> offset;
  std::optional<NextPages> pages;
  for (;;) {
    auto req = p.api->SecretsAPI->ListSecretFolderItems(ctx, p.group_id, p.project_id, team_name_, p.target.Id);
    if (offset) req = req.Offset(*offset);
    auto got = req.Execute();
    if (got.error) {
      if (AccessNeeded(*got.error, p, out)) return out;  // pages gathered so far are dropped
      return *got.error;
    }
    if (got.result) {
      const auto& page = got.result->GetList();
      items.insert(items.end(), page.begin(), page.end());
    }
    KX_ASSIGN_OR_RETURN(offset, NextOffset(got.response, pages));
    if (!offset) break;
  }
  out.value = std::move(items);
  out.resolved = p.target;
  return out;
}

Result<SecretResult<lmx::Secret>> remoteClient::DescribeSecret(const Context& ctx, const SecretResolvable& secret) {
  KX_ASSIGN_OR_RETURN(Prepared p, Prepare(*this, ctx, secret));
  return Outcome<lmx::Secret>(
      p.api->SecretsAPI->GetSecret(ctx, p.group_id, p.project_id, team_name_, p.target.Id).Execute(), p, false);
}

Result<SecretResult<lmx::SecretFolderResponse>> remoteClient::DescribeSecretFolder(
    const Context& ctx, const SecretFolderResolvable& folder) {
  KX_ASSIGN_OR_RETURN(Prepared p, Prepare(*this, ctx, folder));
  return Outcome<lmx::SecretFolderResponse>(
      p.api->SecretsAPI->GetSecretFolder(ctx, p.group_id, p.project_id, team_name_, p.target.Id).Execute(), p,
      false);
}

Result<RevealResult> remoteClient::RevealSecret(const Context& ctx, const SecretResolvable& secret,
                                                std::shared_ptr<const jose::Jwk> public_key) {
  KX_ASSIGN_OR_RETURN(Prepared p, Prepare(*this, ctx, secret));
  std::shared_ptr<const jose::Jwk> priv;
  if (!public_key) {
    KX_ASSIGN_OR_RETURN(jose::Jwk key, jose::Jwk::Generate("RSA", std::to_string(ClientRSAPrivateKeyLength)));
    KX_ASSIGN_OR_RETURN(jose::Jwk pub, key.Public());
    pub.set_alg("RSA-OAEP-256");
    priv = std::make_shared<const jose::Jwk>(std::move(key));
    public_key = std::make_shared<const jose::Jwk>(std::move(pub));
  }
  // The model admits only the algorithms the platform seals to.
  lmx::RawJSONWebKey raw;
  KX_TRY(raw.UnmarshalJSON(public_key->ToJSON()));
  lmx::SecretRevealRequest body;
  body.SetPublicKey(std::move(raw));
  auto got = p.api->SecretsAPI->RevealSecret(ctx, p.group_id, p.project_id, team_name_, p.target.Id)
                 .SecretRevealRequest(std::move(body))
                 .Execute();
  RevealResult out;
  if (got.error) {
    if (AccessNeeded(*got.error, p, out)) return out;
    return *got.error;
  }
  if (got.result) out.value = std::move(*got.result);
  out.private_key = std::move(priv);
  return out;
}

Result<SecretResult<lmx::Secret>> remoteClient::CreateSecret(const Context& ctx, const SecretFolderResolvable& parent,
                                                             const std::string& name, const std::string& description,
                                                             const std::optional<SecretValues>& values) {
  KX_ASSIGN_OR_RETURN(Prepared p, Prepare(*this, ctx, parent));
  KX_ASSIGN_OR_RETURN(lmx::EncryptedString sealed, Seal(*p.api, values, true));
  lmx::SecretCreateOrUpdateRequest body;
  body.SetName(name);
  body.SetSecretJwe(std::move(sealed));
  body.SetDescription(description);
  body.SetParentFolderId(p.target.Id);
  return Outcome<lmx::Secret>(p.api->SecretsAPI->CreateSecret(ctx, p.group_id, p.project_id, team_name_)
                                  .SecretCreateOrUpdateRequest(std::move(body))
                                  .Execute(),
                              p, false);
}

Result<SecretResult<lmx::SecretFolderResponse>> remoteClient::CreateSecretFolder(const Context& ctx,
                                                                                 const SecretFolderResolvable& parent,
                                                                                 const std::string& name,
                                                                                 const std::string& description) {
  KX_ASSIGN_OR_RETURN(Prepared p, Prepare(*this, ctx, parent));
  lmx::SecretFolderCreateRequest body = lmx::NewSecretFolderCreateRequest(name);
  body.SetDescription(description);
  body.SetParentFolderId(p.target.Id);
  return Outcome<lmx::SecretFolderResponse>(
      p.api->SecretsAPI->CreateSecretFolder(ctx, p.group_id, p.project_id, team_name_)
          .SecretFolderCreateRequest(std::move(body))
          .Execute(),
      p, false);
}

Result<SecretResult<lmx::Secret>> remoteClient::UpdateSecret(const Context& ctx, const SecretResolvable& secret,
                                                             const std::string& new_name,
                                                             const std::optional<std::string>& description,
                                                             const std::optional<SecretValues>& values) {
  KX_ASSIGN_OR_RETURN(Prepared p, Prepare(*this, ctx, secret));
  // Sealed also for a rename: a vault that can't be read fails it.
  KX_ASSIGN_OR_RETURN(lmx::EncryptedString sealed, Seal(*p.api, values, values.has_value()));
  if (!values) sealed.Payload.clear();
  const auto& path = p.target.GetPath();
  if (path.empty()) return Error("the secret's parent folder is unknown: its resolved path is empty");
  lmx::SecretCreateOrUpdateRequest body;
  body.SetName(new_name.empty() ? p.target.Name : new_name);
  body.SetSecretJwe(std::move(sealed));
  body.SetDescription(description ? *description : p.target.GetDescription());
  body.SetParentFolderId(path.back().Id);
  return Outcome<lmx::Secret>(
      p.api->SecretsAPI->UpdateSecret(ctx, p.group_id, p.project_id, team_name_, p.target.Id)
          .SecretCreateOrUpdateRequest(std::move(body))
          .Execute(),
      p, true);
}

Result<SecretResult<lmx::SecretFolderResponse>> remoteClient::UpdateSecretFolder(
    const Context& ctx, const SecretFolderResolvable& folder, const std::string& new_name,
    const std::optional<std::string>& description) {
  KX_ASSIGN_OR_RETURN(Prepared p, Prepare(*this, ctx, folder));
  lmx::SecretFolderUpdateRequest body;
  body.SetName(new_name.empty() ? p.target.Name : new_name);
  body.SetDescription(description ? *description : p.target.GetDescription());
  return Outcome<lmx::SecretFolderResponse>(
      p.api->SecretsAPI->UpdateSecretFolder(ctx, p.group_id, p.project_id, team_name_, p.target.Id)
          .SecretFolderUpdateRequest(std::move(body))
          .Execute(),
      p, true);
}

Result<SecretAccess> remoteClient::DeleteSecret(const Context& ctx, const SecretResolvable& secret) {
  KX_ASSIGN_OR_RETURN(Prepared p, Prepare(*this, ctx, secret));
  return Outcome(p.api->SecretsAPI->DeleteSecret(ctx, p.group_id, p.project_id, team_name_, p.target.Id).Execute(), p);
}

Result<SecretAccess> remoteClient::DeleteSecretFolder(const Context& ctx, const SecretFolderResolvable& folder) {
  KX_ASSIGN_OR_RETURN(Prepared p, Prepare(*this, ctx, folder));
  return Outcome(
      p.api->SecretsAPI->DeleteSecretFolder(ctx, p.group_id, p.project_id, team_name_, p.target.Id).Execute(), p);
}

}  // namespace kx::client::sdk
