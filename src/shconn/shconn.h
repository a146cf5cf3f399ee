// Session event records and their line form: the kind number in decimal, one
// space, the record as one JSON object, and a line feed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace kx::shconn {

using ClientMsgType = uint16_t;
inline constexpr ClientMsgType CM_START_SHELL = 0;
inline constexpr ClientMsgType CM_SHELL_EXEC = 1;
inline constexpr ClientMsgType CM_SHELL_OUTPUT = 2;
inline constexpr ClientMsgType CM_SHELL_INPUT = 3;
inline constexpr ClientMsgType CM_SHELL_WINCH = 4;
inline constexpr ClientMsgType CM_SSH_LOGIN = 5;
inline constexpr ClientMsgType CM_ACCOUNT_CONFLICT = 6;

// "Client message is missing type."
extern const Error ErrClientMsgMissingType;
// "Client message with unknown type."
extern const Error ErrClientMsgUnknownType;

// An instant with the zone offset it is written in.
using Instant = ZonedTime;

class ClientMsg {
 public:
  virtual ~ClientMsg() = default;
  // The line form. Fails only for an instant outside the years 0 to 9999.
  virtual Result<std::string> Bytes() const = 0;
  virtual ClientMsgType Type() const = 0;
};

// Lists, maps and byte strings that were never set are written as null.
struct CMStartShell final : ClientMsg {
  uint64_t Session = 0;
  Instant Time;
  uint64_t Pid = 0;
  std::string Uid;
  std::string Username;
  std::optional<std::map<std::string, std::string>> Metadata;
  Result<std::string> Bytes() const override;
  ClientMsgType Type() const override { return CM_START_SHELL; }
};

struct CMShellExec final : ClientMsg {
  uint64_t Session = 0;
  Instant Time;
  int64_t Pid = 0;
  std::string Cmd;
  std::optional<std::vector<std::string>> Args;
  Result<std::string> Bytes() const override;
  ClientMsgType Type() const override { return CM_SHELL_EXEC; }
};

struct CMShellOutput final : ClientMsg {
  uint64_t Session = 0;
  Instant Time;
  std::optional<std::string> Data;
  Result<std::string> Bytes() const override;
  ClientMsgType Type() const override { return CM_SHELL_OUTPUT; }
};

struct CMShellInput final : ClientMsg {
  uint64_t Session = 0;
  Instant Time;
  std::optional<std::string> Data;
  Result<std::string> Bytes() const override;
  ClientMsgType Type() const override { return CM_SHELL_INPUT; }
};

struct CMShellWinch final : ClientMsg {
  uint64_t Session = 0;
  Instant Time;
  uint16_t Lines = 0;
  uint16_t Columns = 0;
  Result<std::string> Bytes() const override;
  ClientMsgType Type() const override { return CM_SHELL_WINCH; }
};

struct CMSSHLogin final : ClientMsg {
  Instant Time;
  std::string User;
  std::string FromAddr;
  std::string Algo;
  std::string Pubkey;
  std::string AuthType;
  std::string CertId;
  Result<std::string> Bytes() const override;
  ClientMsgType Type() const override { return CM_SSH_LOGIN; }
};

// A platform user or group the agent will not serve on this host (a name
// held by an account it did not create, a built-in account, a name Windows
// refuses or that another platform user has).
struct CMAccountConflict final : ClientMsg {
  Instant Time;
  std::string Kind;
  std::string ObjectId;       // the platform user or group
  std::string Name;           // the Windows name the platform gives it
  std::string Account;        // the local account or group found
  std::string Sid;            // its SID
  std::string OwnerObjectId;  // the platform user the name went to instead
  Result<std::string> Bytes() const override;
  ClientMsgType Type() const override { return CM_ACCOUNT_CONFLICT; }
};

// Reads one line form back into its record.
Result<std::unique_ptr<ClientMsg>> Decode(std::string_view buf);

}  // namespace kx::shconn
