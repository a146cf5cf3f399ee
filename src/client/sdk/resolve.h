// Turning typed names into platform objects: servers (the platform's own
// resolution endpoint), databases (the REST SDK) and secret or folder
// identifiers (the body of the secret resolution request).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/lmx/secrets.h"
#include "client/lmx/servers.h"
#include "client/sdk/connection_info.h"
#include "client/sdk/search.h"

namespace kx::client::sdk {

// "server resolution API not implemented by this platform": the endpoint
// answered 404.
extern const Error ErrResolveNotImplemented;

struct ServerResolutionResult {
  std::string Name;
  std::vector<Server> Servers;  // each one selectable by its own labels
  std::vector<UserAccessMethod> UserAccessMethods;
};

// How long an answer may be reused, from its Cache-Control header.
struct Cacheability {
  bool cacheable = true;
  int64_t max_age = 0;  // seconds
};

struct ResolveResult {
  std::vector<ServerResolutionResult> results;
  Cacheability cache;
};

struct ResolveDBResult {
  lmx::ResolveResourceNamesResponse answer;
  Cacheability cache;
};

class ResolvableSecretOrFolder {
 public:
  virtual ~ResolvableSecretOrFolder() = default;
  // A new request holding its own copies of the names; never fails.
  virtual lmx::ResolveSecretOrFolderRequest ToResolveRequest() const = 0;
};

// Only secrets: a folder can't be passed where a secret is meant.
class SecretResolvable : public virtual ResolvableSecretOrFolder {
 public:
  virtual void IsSecretResolvable() const = 0;
};

class SecretFolderResolvable : public virtual ResolvableSecretOrFolder {
 public:
  virtual void IsSecretFolderResolvable() const = 0;
};

struct IDBasedSecretIdentifier final : SecretResolvable {
  std::string ResourceGroupName, ProjectName, SecretID;
  void IsSecretResolvable() const override {}
  lmx::ResolveSecretOrFolderRequest ToResolveRequest() const override;
};

struct IDBasedSecretFolderIdentifier final : SecretFolderResolvable {
  std::string ResourceGroupName, ProjectName, SecretFolderID;
  void IsSecretFolderResolvable() const override {}
  lmx::ResolveSecretOrFolderRequest ToResolveRequest() const override;
};

struct NameBasedSecretIdentifier final : SecretResolvable {
  std::string ResourceGroupName, ProjectName, ParentFolderPath, SecretName;
  void IsSecretResolvable() const override {}
  lmx::ResolveSecretOrFolderRequest ToResolveRequest() const override;
};

struct NameBasedSecretFolderIdentifier final : SecretFolderResolvable {
  std::string ResourceGroupName, ProjectName, ParentFolderPath, SecretFolderName;
  void IsSecretFolderResolvable() const override {}
  lmx::ResolveSecretOrFolderRequest ToResolveRequest() const override;
};

// ---- secrets operations' outcomes ----
// Test the error first, then `access_needed`, then use the value.

struct SecretAccess {
  // The resolved target (for the create operations its parent folder), where
  // the operation hands it back, and always when access is needed.
  std::optional<lmx::ResolveSecretOrFolderResponse> resolved;
  // The platform refused with 403; `access_methods` would grant access
  // (possibly none).
  bool access_needed = false;
  std::vector<lmx::UserAccessMethod> access_methods;
};

template <typename T>
struct SecretResult : SecretAccess {
  std::optional<T> value;  // on success
};

struct RevealResult : SecretResult<lmx::SecretRevealResponse> {
  // The key "secret_jwe" is sealed to, when the caller gave none.
  std::shared_ptr<const jose::Jwk> private_key;
};

// A secret's values: key name -> value.
using SecretValues = std::map<std::string, std::string>;

}  // namespace kx::client::sdk
