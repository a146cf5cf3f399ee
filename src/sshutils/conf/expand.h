// "~" and "%" expansion of ssh_config paths and commands, from a context of
// local and remote facts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::sshutils::conf {

// Account and host facts of the operating system; tests replace it.
class HostFacts {
 public:
  virtual ~HostFacts() = default;
  virtual Result<std::string> CurrentUserName() const = 0;
  virtual Result<std::string> CurrentHomeDir() const = 0;
  virtual Result<std::string> HomeDirOf(const std::string& user) const = 0;
  virtual Result<std::string> LocalHostname() const = 0;
};

// The process's own facts (passwd database, gethostname).
const HostFacts& SystemHostFacts();

// The source of facts for expansion.
class ExpandInfo {
 public:
  virtual ~ExpandInfo() = default;
  virtual std::string GetDestPort() = 0;
  virtual std::string GetFQDN() = 0;
  virtual std::string GetHomedir(const std::string& user) = 0;
  virtual std::string GetHostname() = 0;
  virtual std::string GetLocalUser() = 0;
  virtual std::string GetOrigHostname() = 0;
  virtual std::string GetRemoteHostname() = 0;
  virtual std::string GetRemoteUser() = 0;
  virtual void SetDestPort(int64_t port) = 0;
  virtual void SetOrigHostname(const std::string& name) = 0;
  virtual void SetRemoteHostname(const std::string& name) = 0;
  virtual void SetRemoteUser(const std::string& user) = 0;
};

// Facts computed on first use and kept; an empty text means "not known yet".
// Not safe for concurrent use.
struct ExpandCtx : ExpandInfo {
  std::string LocalUser;
  std::string RemoteUser;
  std::string RemoteHostname;
  std::string OrigHostname;
  std::string DestPort;
  std::string Hostname;
  std::string FQDN;
  const HostFacts* facts = nullptr;  // null: SystemHostFacts()

  std::string GetDestPort() override;
  std::string GetFQDN() override;
  std::string GetHomedir(const std::string& user) override;
  std::string GetHostname() override;
  std::string GetLocalUser() override;
  std::string GetOrigHostname() override;
  std::string GetRemoteHostname() override;
  std::string GetRemoteUser() override;
  void SetDestPort(int64_t port) override;
  void SetOrigHostname(const std::string& name) override { OrigHostname = name; }
  void SetRemoteHostname(const std::string& name) override { RemoteHostname = name; }
  void SetRemoteUser(const std::string& user) override { RemoteUser = user; }

 private:
  const HostFacts& Facts() const { return facts ? *facts : SystemHostFacts(); }
};

std::string PercentExpand(std::string_view text, ExpandInfo& info);
std::string TildeExpand(std::string_view text, ExpandInfo& info);

}  // namespace kx::sshutils::conf
