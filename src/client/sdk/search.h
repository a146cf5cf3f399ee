// Projects and servers as the search and resolution endpoints return them,
// their filters, and their label lookup for selectors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_value.h"
#include "client/sdk/server_objects.h"
#include "lib/labels/selector.h"

namespace kx::client::sdk {

// An RFC 3339 date-time with the zone offset it was written in.
struct DateTime {
  SystemTime time{};
  int offset_minutes = 0;
  bool IsZero() const { return time == SystemTime{}; }
  // "2024-05-01 10:00:00.5 +0200 +0200"; a zero offset is named "UTC".
  std::string String() const;
};

// Label lookup by JSON field name: "hostname", "labels.env" (the key "env" of
// the labels object), "instance_details.a.b" (the key "a.b"). Only records a
// search or resolution returned are selectable; others have no labels.
class Selectable : public labels::Labels {
 public:
  bool Has(const std::string& label) const override;
  std::string Get(const std::string& label) const override;
  // Refers to the record itself, also in copies.
  bool selectable = false;

 protected:
  // The field's value as text; `rest` is the part after the first ".".
  virtual std::optional<std::string> field(const std::string& name, const std::string* rest) const = 0;
};

struct Project : Selectable {
  std::string Name;
  std::string TeamName;
  bool ForceSharedSSHUsers = false;
  std::string SharedAdminUserName;
  std::string SharedStandardUserName;
  bool CreateServerUsers = false;
  bool RequirePreauthForCreds = false;
  uint32_t UserOnDemandPeriod = 0;
  uint32_t NextUnixUID = 0;
  uint32_t NextUnixGID = 0;

 protected:
  std::optional<std::string> field(const std::string& name, const std::string* rest) const override;
};

struct Server : Selectable {
  std::string TeamName;
  ServerID ID;
  std::string ProjectName;
  std::string Hostname;
  std::vector<std::string> AltNames;
  std::optional<std::string> Bastion;
  std::optional<std::string> CanonicalName;
  std::string AccessAddress;
  std::string OS;
  std::string OSType;
  std::vector<std::string> Services;
  std::string KXTDVersion;
  DateTime RegisteredAt;
  DateTime LastSeen;
  std::string CloudProvider;
  std::vector<std::string> SSHHostKeys;
  std::vector<std::string> BrokerHostCerts;
  JsonValue RawInstanceDetails;
  std::string State;
  bool Managed = false;
  JsonValue Labels;

  // One OpenSSH known-hosts line per host key ("a,b ssh-ed25519 AAAA...\n").
  Result<std::vector<std::string>> KnownHosts(const std::vector<std::string>& hosts) const;

 protected:
  std::optional<std::string> field(const std::string& name, const std::string* rest) const override;
};

// The record's JSON form, as the platform writes it; a record read back is
// selectable.
std::string MarshalJSON(const Server& s);
Result<Server> UnmarshalServer(std::string_view text);

// The JSON field names of each record, for validation.
const std::vector<std::string>& ProjectFieldNames();
const std::vector<std::string>& ServerFieldNames();

// Every requirement's key, up to its first ".", must be a field of the
// record or one of `additional_keys`: "selector: 'labelz' is not a known key".
Result<void> SelectorBestEffortValidate(const labels::Selector& selector, const std::vector<std::string>& field_names,
                                  const std::vector<std::string>& additional_keys = {});

struct ProjectsFilter {
  std::optional<labels::Selector> Selector;
  int64_t Count = 0;  // page size; 0 = unset
  std::string Offset;
  bool Assigned = false;  // only the caller's projects
  std::string toQueryString() const;
};

// "assigned" becomes Assigned; the other requirements the filter's selector.
ProjectsFilter NewProjectFilterFromSelectors(const labels::Selector& selector);

struct ServerFilter {
  std::vector<std::string> ProjectName;
  std::string Hostname;
  std::string AltNamesContains;
  std::string CloudProvider;
  std::map<std::string, std::string> InstanceDetails;
  std::string State;
  std::optional<labels::Selector> Selector;
  int64_t Count = 0;
  std::string Offset;
  // Copies what the platform can filter on; the selector itself is unchanged.
  void applySelectorAgainstAPI(const labels::Selector& selector);
  std::string toQueryString() const;
};

// One page; false stops the paging.
using SearchProjectsPagerFunc = std::function<Result<bool>(std::vector<Project>&)>;
using SearchServersPagerFunc = std::function<Result<bool>(std::vector<Server>&)>;

}  // namespace kx::client::sdk
