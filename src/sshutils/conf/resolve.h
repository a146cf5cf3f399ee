// Host resolution: the options of a Config that apply to one host name,
// with Match blocks and optional hostname canonicalization.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sshutils/conf/config.h"
#include "sshutils/conf/expand.h"

namespace kx::sshutils::conf {

// A debug sink.
class Debugger {
 public:
  virtual ~Debugger() = default;
  virtual void Debugf(std::string_view message) = 0;
};

// Decides whether a Match block applies.
class MatchBlockChecker {
 public:
  virtual ~MatchBlockChecker() = default;
  // `current` is a copy of the options merged so far.
  virtual bool CheckMatchBlock(const std::string& origHost, const Host& block, const Host& current) = 0;
  // Called before every CheckMatchBlock with the name being matched.
  virtual void SetRemoteHostname(bool canonicalized, const std::string& name) = 0;
};

// The system resolver, as far as canonicalization needs it; tests replace it.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The canonical name after following CNAME records, with a trailing dot.
  virtual Result<std::string> LookupCNAME(const std::string& name) const = 0;
  virtual Result<std::vector<std::string>> LookupHost(const std::string& name) const = 0;
};
const Resolver& SystemResolver();

// Runs one `Match exec` command: argv[0] looked up on the search path, no
// shell, standard streams on the null device. Ok only for exit status 0;
// a non-zero exit carries the payload ExitCodeError.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<void> Run(const std::vector<std::string>& argv) = 0;
};
struct ExitCodeError {
  int code = -1;
  std::string stderr_text;
};
CommandRunner& SystemCommandRunner();

class SystemMatchBlockChecker : public MatchBlockChecker {
 public:
  bool canonicalized = false;
  ExpandInfo* Info = nullptr;
  Debugger* Dbg = nullptr;
  CommandRunner* Runner = nullptr;  // null: SystemCommandRunner()

  bool CheckMatchBlock(const std::string& origHost, const Host& block, const Host& current) override;
  void SetRemoteHostname(bool canonicalized, const std::string& name) override;

 private:
  bool Exec(const std::string& argument, const Host& current, const std::string& origHost);
};

// The options for `host` from the file at `path`: what ParseSSHConfig and
// then GetConfigForHostWithMatchBlockChecker give, but only the blocks that
// can apply to the name are kept while reading, so memory stays small
// whatever the file's size. The canonical pass reads the file again.
Result<Config> ResolveHostFromFile(const std::string& path, const std::string& host, bool passUnknown,
                                   MatchBlockChecker& m, const Resolver* resolver = nullptr);
// With the system checker, as GetConfigForHost.
Result<Config> ResolveHostFromFile(const std::string& path, const std::string& host, bool passUnknown);

// The block a connection to `target` uses: the one block of `resolved` (a
// resolution's result; none reads as an empty block) with the client's
// defaults filled in and "~" and "%" expanded for the target.
std::shared_ptr<Host> ConnectionBlock(const Config& resolved, const std::string& target);
// The same from the ssh_config file at `path`, read through
// ResolveHostFromFile with unknown options kept, so a large file costs
// little memory; a missing file reads as empty. Match blocks report to `dbg`
// (may be null).
Result<std::shared_ptr<Host>> ConnectionBlockFromFile(const std::string& path, const std::string& target,
                                                      Debugger* dbg);

// Splits a `Match exec` argument into commands, each a list of words.
std::vector<std::vector<std::string>> SplitExecCommands(std::string_view argument);

}  // namespace kx::sshutils::conf
