// Kubeconfig entries of this client: the updater merges one account's
// clusters, user and contexts into a kubeconfig document. It edits the text,
// so everything it does not touch (other entries, other keys, comments, key
// order, quoting) keeps its bytes; it removes the entries it wrote earlier
// that have gone stale. Every entry it writes carries a provider extension
// that marks it as this program's.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kx::kubernetes {

using ClusterID = std::string;
using ClusterKey = std::string;
using AuthInfoType = std::string;

inline constexpr char kAuthInfoTypeKXTToken[] = "kxt_token";
// Marks this program's entries; never changes between versions.
inline constexpr char kProviderIdentifier[] = "kxt.kestrix.io";
// Team URLs on this host give names without an environment tag.
inline constexpr char kDefaultPlatformHost[] = "app.kestrix.io";

struct ClusterDetails {
  ClusterID ID;
  std::string ClusterAPIURL;
  std::string CertificateAuthorityData;
};

struct ContextDetails {
  std::string ClusterKey;
  std::string ClusterID;
  std::string AuthInfoKey;  // the user name
  std::string Namespace;
};

struct KXTTokenAuthInfoDetails {};

struct AuthInfoDetails {
  AuthInfoType Type;
  std::optional<KXTTokenAuthInfoDetails> KXT;
};

struct KubeconfigDetails {
  std::string AccountID;
  std::string TeamName;
  std::string TeamURL;
  std::vector<std::string> ValidAccountIDs;
  std::map<ClusterKey, ClusterDetails> Clusters;
  std::map<std::string, AuthInfoDetails> AuthInfo;
  std::map<std::string, ContextDetails> Contexts;
};

extern const Error ErrMissingTeamName;              // "no team name found in requested kubeconfig change"
extern const Error ErrMissingAccountID;             // "no account ID found in requested kubeconfig change"
extern const Error ErrAccountIDMissingInValidList;  // "current account ID is not part of list of valid account IDs"
// Each of these prefixes its cause: "could not parse existing kubeconfig: <cause>".
extern const Error ErrParseExistingKubeconfig;
extern const Error ErrAddingClusters;
extern const Error ErrAddingUsers;
extern const Error ErrAddingContexts;
extern const Error ErrMarshalingConfig;
extern const Error ErrClusterEncodingFailed;
extern const Error ErrContextEncodingFailed;
extern const Error ErrAuthInfoEncodingFailed;
extern const Error ErrUnsupportedAuthInfo;  // "unsupported authentication type: \"<type>\""
extern const Error ErrFindingKXT;
extern const Error ErrDuplicateUser;  // "user name \"<name>\" with a different account exists in kubeconfig file"

// The document written when there is no kubeconfig yet (99 bytes, no final line feed).
extern const std::string_view kDefaultKubeconfig;

class KubeconfigUpdater {
 public:
  virtual ~KubeconfigUpdater() = default;
  // The new document; the input unchanged when nothing changed. A document
  // whose top level is not a mapping fails with ErrParseExistingKubeconfig.
  virtual Result<std::string> Update(std::string_view kubeconfig, const KubeconfigDetails& details) = 0;
};

struct UpdaterOptions {
  std::string version;     // "version" of the extensions; the program's when empty
  const Clock* clock = nullptr;  // "last-update"; the real clock when null
  std::string kxt_binary;  // the command entries run; the running program when empty
};

Result<std::unique_ptr<KubeconfigUpdater>> NewKubeconfigUpdater(UpdaterOptions opts = {});

}  // namespace kx::kubernetes
