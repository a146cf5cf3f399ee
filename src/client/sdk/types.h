// Records the agent's endpoints send and receive. Their JSON forms live in
// the .cc files; field names follow the platform's wire records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kx::client::sdk {

struct ServerObjects;
class ServerEnrollmentClient;
class DeviceEnrollmentClient;

// A JSON text sent unchanged (the device record). Empty is sent as null.
using RawJSON = std::string;

// ---- enrollment and tokens ----

struct EnrollServerOptions {
  RawJSON info;
  std::string server_enrollment_token;  // omitted when empty
};

// A pending server enrollment, bound to the client that created it.
struct EnrollServer {
  std::string id;
  std::string url;        // polled by Refresh
  std::string token_url;  // the token is fetched here once completed
  std::string complete_enrollment_url;
  bool completed = false;

  Result<void> Refresh(const Context& ctx);
  Result<std::string> Token(const Context& ctx);
  // Polls at once, then at the ServerAPI back-off's intervals, until completed
  // or a poll fails.
  Result<void> WaitForCompleted(const Context& ctx);

  std::shared_ptr<ServerEnrollmentClient> client;  // not serialized
};

struct EnrollDeviceOptions {
  std::string type;
  std::string team_hint;  // omitted when empty
  RawJSON info;
};

// A disconnected-mode credential.
struct DMCredential {
  std::string group_id;
  std::string group_name;
  std::string certificate;
  std::string private_key;
  SystemTime not_valid_before{};
  SystemTime not_valid_after{};
  std::string fingerprint;
};

struct BearerTokenResp {
  std::string bearer_token;
  std::vector<DMCredential> credentials;
};

struct EnrollDevice {
  std::string id;
  std::string url;
  std::string token_url;
  std::string complete_enrollment_url;
  bool completed = false;

  Result<void> Refresh(const Context& ctx);
  Result<BearerTokenResp> Token(const Context& ctx);
  // As EnrollServer's, with the HumanAPI back-off.
  Result<void> WaitForCompleted(const Context& ctx);

  std::shared_ptr<DeviceEnrollmentClient> client;  // not serialized
};

struct EnrollDeviceTokenOptions {
  std::string type;
  std::string team_name;
  RawJSON info;
  std::string token_secret;
};

// Only `info` is sent, as the whole body.
struct RefreshServerTokenOptions {
  RawJSON info;
};
struct RefreshClientTokenOptions {
  RawJSON info;
};

struct RefreshTime {
  SystemTime ServerTime{};  // the platform's clock, from its Date header
  SystemTime RefreshBy{};
};

struct TokenResponse {
  std::string bearer_token;
  std::string user_name;
  std::optional<SystemTime> expires_at;
  std::vector<DMCredential> credentials;
};

// ---- server sync ----

struct ServerSyncOptions {
  std::string Protocol;  // "v1"
  std::string Version;
  std::string Have;      // hash of the held snapshot; empty when none
  // Receives a whole document's bytes as they arrive, with the hash the
  // platform named for it; they are then not held in the result. An error
  // ends the transfer. Not serialized.
  std::function<Result<void>(std::string_view sync_hash, std::string_view chunk)> DocumentSink;
};

// A patch answer larger than this fails with cachedhttp's kErrBodyTooLarge.
inline constexpr size_t kMaxPatchSize = size_t(32) << 20;

// The account event loop's instructions riding on a sync answer.
struct AccountEventLoopHeaders {
  Duration Interval{0};              // X-Account-Event-Loop-Interval
  std::string ManageServerAccounts;  // X-Ruvo-Account-Management as sent; empty: absent
};

// A whole document (Document) or a patch.
struct ServerSyncResponse {
  bool Document = false;
  std::optional<std::string> RawServerObjects;  // the document, when no DocumentSink took it
  std::optional<std::string> Patch;             // the patch as received
  std::string SyncHash;                         // Kestrix-Sync-Hash
};

// ---- reporting ----

struct DeviceInfoOptions {
  RawJSON info;
};

struct TermStartEvent {
  uint64_t Id = 0;  // "s", written as a decimal string
  uint64_t Pid = 0;
  std::string Uid;
  std::string Username;
  std::map<std::string, std::string> Metadata;
};
struct TermExecEvent {
  uint64_t Id = 0;
  uint64_t Pid = 0;
  std::string Cmd;
  std::vector<std::string> Args;
};
struct TermStreamEvent {
  uint64_t Id = 0;
  std::string Data;  // bytes
};
struct TermWinchEvent {
  uint64_t Id = 0;
  uint16_t Lines = 0;
  uint16_t Columns = 0;
};
struct SSHLoginEventDetails {
  std::string User;
  std::string Algo;
  std::string FromAddr;
  std::string Pubkey;
  std::string AuthType;
  std::string CertId;
};

// A platform user or group the agent will not serve on this host: the
// attribute in conflict and what holds its value here.
struct AccountConflictEventDetails {
  std::string Kind;           // "foreign_account", "builtin_account", "foreign_group", "builtin_group",
                              // "claimed_name", "refused_name"
  std::string ObjectId;       // the platform user or group
  std::string AttributeName;  // "windows_user_name" or "windows_group_name"
  std::string AttributeValue;
  std::string Account;        // the local account or group holding the name ("" none)
  std::string Sid;
  std::string OwnerObjectId;  // claimed_name: the platform user the name went to
};

using EventDetails = std::variant<TermStartEvent, TermExecEvent, TermStreamEvent, TermWinchEvent,
                                  SSHLoginEventDetails, AccountConflictEventDetails>;

struct ServerEvent {
  std::string Type;  // "shell.start", "shell.exec", "shell.output", "shell.input", "shell.winch", "ssh.login",
                    // "account.conflict"
  SystemTime Time{};
  EventDetails Details;
};

struct ServerEvents {
  std::vector<ServerEvent> Events;
};

struct ServerAccessCheckSessionInfo {
  std::string team_user_id;
  std::string opaque_session_id;
};

struct ServerAccessCheckRequest {
  std::vector<std::string> team_user_ids;
  std::vector<ServerAccessCheckSessionInfo> session_info;
};

struct ServerAccessCheckResponse {
  std::string team_user_id;
  bool has_access = false;
  bool has_admin_access = false;
  std::vector<std::string> entitlement_ids;
};

struct ServerAccount {
  std::string account_id;
  std::string username;
  bool password_managed = false;
  std::string password_id;  // omitted when empty
};

struct PasswordFault {
  std::string fault_type;
};

struct PasswordActionReport {
  std::string account_id;
  std::string username;
  std::string password_id;
  bool password_rotated = false;
  std::vector<PasswordFault> password_faults;  // omitted when empty
};

using EnvelopeType = std::string;
// True only for "RSA_SHA256_WITH_AES256_GCM".
bool IsRSAEnvelopeType(const EnvelopeType& t);

class RevealFormatOptions {
 public:
  virtual ~RevealFormatOptions() = default;
  virtual std::string RevealFormat() const = 0;
  // The JSON object sent as reveal_format_options.
  virtual std::string JSON() const = 0;
};

// Asks for managed passwords envelope-encrypted to the public half of
// `private_key_pem` (an RSA private key in PEM form).
Result<std::shared_ptr<const RevealFormatOptions>> NewRSAEnvelopeRevealFormatOptions(
    const EnvelopeType& envelope_type, const std::string* private_key_pem);

struct ServerAccountStateRequest {
  std::vector<ServerAccount> server_account_state;             // omitted when empty
  std::vector<PasswordActionReport> password_action_reports;  // omitted when empty
  std::shared_ptr<const RevealFormatOptions> reveal_format_options;  // omitted when null
};

class FormattedPassword {
 public:
  virtual ~FormattedPassword() = default;
  virtual bool IsFormattedPassword() const = 0;
};

struct CryptFormattedPassword final : FormattedPassword {
  std::string crypt_entry;
  bool IsFormattedPassword() const override { return true; }
};

struct EnvelopeFormattedPassword final : FormattedPassword {
  std::string envelope_format_type;
  std::string B64EDK;              // "edk"
  std::string B64EncryptedSecret;  // "encrypted_secret"
  bool IsFormattedPassword() const override { return true; }
};

struct ServerAccountPassword {
  std::string PasswordFormat;  // "crypt" or "envelope"
  std::shared_ptr<const sdk::FormattedPassword> FormattedPassword;
};

struct ServerAccountPolicy {
  std::string account_id;
  std::string username;
  std::optional<ServerAccountPassword> password;  // null -> absent
  std::string password_id;
  bool password_unmanaged = false;
};

struct ServerAccountStateResponse {
  std::vector<ServerAccountPolicy> server_account_policies;
  bool PolicyIsCorrect = false;  // the platform answered 204; not serialized
};

struct PlatformDefinedCapabilitiesResponse {
  std::map<std::string, bool> capabilities;
};

struct SSHCert {
  std::string public_key;
};
struct X509CASummary {
  std::string certificate;
  SystemTime not_valid_before{};
  SystemTime not_valid_after{};
};
struct ServerCerts {
  std::vector<SSHCert> ssh;
  std::vector<X509CASummary> x509;
};

struct ServiceAuthBody {
  std::string uid;
};
struct ServiceAuthToken {
  std::string Token;  // "bearer_token"
  std::string url;
};

}  // namespace kx::client::sdk
