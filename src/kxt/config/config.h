// The client's settings: kxt.conf read into typed holders, completed with
// defaults and KXT_DISCONNECTED_MODE_BETA, checked one value at a time and
// edited one key at a time for the configuration command.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sectionfile/sectionfile.h"

namespace kx::kxt::config {

using sectionfile::Bool;
using sectionfile::Int64;
using sectionfile::Position;
using sectionfile::String;
using sectionfile::StringSlice;
using sectionfile::Value;

struct RDP {
  String Screensize;
  Bool Fullscreen;
  String Client;
  void Bind(sectionfile::Binder& b);
  Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct SSH {
  Bool SavePrivatekeyPasswords;
  String PortForwardMethod;
  String InsecureForwardAgent;
  Bool AllowRsaSha1Keys;
  void Bind(sectionfile::Binder& b);
  Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct SSHAgent {
  Bool Enable;
  StringSlice Keys;
  void Bind(sectionfile::Binder& b);
  Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct ServiceAuth {
  Bool Enable;
  void Bind(sectionfile::Binder& b);
  Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct Beta {
  Bool SSHBridgeV3;
  Bool DisconnectedMode;
  Bool AccessRequests;
  void Bind(sectionfile::Binder& b);
  Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct Update {
  String ReleaseChannel;
  void Bind(sectionfile::Binder& b);
  Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct Network {
  String ForwardProxy;
  Bool TLSUseBundledCAs;
  void Bind(sectionfile::Binder& b);
  Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct ClientTrustForwarding {
  String Enable;
  void Bind(sectionfile::Binder& b);
  Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct Client {
  Int64 TimeoutSeconds;
  void Bind(sectionfile::Binder& b);
  Result<Value> Validate(std::string_view key, const Value& value) const;
};

struct Config {
  struct RDP RDP;
  struct SSH SSH;
  struct SSHAgent SSHAgent;
  struct ServiceAuth ServiceAuth;
  struct Beta Beta;
  struct Update Update;
  struct Network Network;
  struct ClientTrustForwarding ClientTrustForwarding;
  struct Client Client;

  void Bind(sectionfile::Binder& b);

  // Checks one value and converts it to what the holder stores.
  Result<Value> Validate(std::string_view section, std::string_view key, const Value& value) const;
  // Validate, then store into this record (the file is untouched).
  Result<void> Apply(std::string_view section, std::string_view key, const Value& value);
  // A copy with the "section.key" options applied; an option that fails is
  // skipped with a warning naming it, and this record is never changed.
  Config MergeFromOptions(const std::map<std::string, Value>& opts) const;
  Config Duplicate() const { return *this; }
  Result<sectionfile::FieldRef> Get(std::string_view section, std::string_view key);
};

// The file's settings with the defaults; a missing file gives the defaults.
Result<Config> Load(const std::string& filename);
// `filename` only names error positions.
Result<Config> Parse(const std::string& filename, std::string_view data);
Config NewDefaultConfig();
// The file, or a note that it does not exist, to `w`.
Result<void> Print(const std::string& filename, std::ostream& w);

struct GetResult {
  std::string value;
  Position position;  // where the file set it; none for defaults
};
// The current value of `section.key` as text.
Result<GetResult> Get(const std::string& filename, std::string_view section, std::string_view key);
// Checks the text `value` and writes it into the file; a value equal to the
// current text writes nothing.
Result<void> Set(const Context& ctx, const std::string& filename, std::string_view section, std::string_view key,
           std::string_view value);

}  // namespace kx::kxt::config
