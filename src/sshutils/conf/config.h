// The in-memory model of an ssh_config: a Config is an ordered list of shared
// Host blocks; every option of a block is absent until given.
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

#include "base/error.h"
#include "sshutils/conf/types.h"

namespace kx::sshutils::conf {

enum YesNoAskAlwaysEtc : int {
  OptNO = 0,
  OptYES = 1,
  OptASK = 2,
  OptALWAYS = 3,
  OptFORCE = 4,
  OptAUTO = 5,
  OptAUTOASK = 6,
  OptPOINT2POINT = 7,
  OptETHERNET = 8,
  OptCONFIRM = 9,
  OptACCEPTNEW = 10,
  OptInvalid = 11,
};

// Spelling -> value and value -> spelling (11 pairs; OptInvalid has none).
const std::map<std::string, YesNoAskAlwaysEtc, std::less<>>& YesNoAskAlwaysEtcMap();
const std::map<YesNoAskAlwaysEtc, std::string>& YesNoAskAlwaysEtcReverseMap();

// A value a part of the client attaches to a block under its Namespace.
class CustomOption {
 public:
  virtual ~CustomOption() = default;
};

// Optional capability of a custom option: its own ssh_config text.
class ConfigWriter {
 public:
  virtual ~ConfigWriter() = default;
  virtual std::string ConfigWrite() const = 0;
};

using Namespace = std::string;
using ForwardList = std::vector<std::shared_ptr<const Forward>>;

class ExpandInfo;

// One block. Field names are the option names (Host_ is the option Host).
struct Host {
#define KX_OPT_TYPE_Text std::optional<std::string>
#define KX_OPT_TYPE_Flag std::optional<bool>
#define KX_OPT_TYPE_Int std::optional<int64_t>
#define KX_OPT_TYPE_Choice std::optional<YesNoAskAlwaysEtc>
#define KX_OPT_TYPE_TextList std::optional<std::vector<std::string>>
#define KX_OPT_TYPE_IntList std::optional<std::vector<int64_t>>
#define KX_OPT_TYPE_ForwardList std::optional<ForwardList>
#define KX_OPT_TYPE_Persist std::optional<conf::ControlPersist>
#define KX_OPT_TYPE_Addr std::optional<conf::HostPort>
#define KX_OPT_TYPE_Span std::optional<conf::Duration>
#define KX_OPT_TYPE_Rekey std::optional<conf::RekeyLimit>
#define KX_SSH_OPTION(member, kind) KX_OPT_TYPE_##kind member;
#include "sshutils/conf/options.inc"
#undef KX_SSH_OPTION

  // Unknown option name as written -> value; present only when read with
  // unknown options kept.
  std::optional<std::map<std::string, std::string>> ZZZUnknownOptions;
  std::optional<std::map<Namespace, std::shared_ptr<CustomOption>>> zzzCustomOptions;

  // Fills every unset option with the client's default; returns *this.
  Host& PopulateDefaults();
  // Merges `other` into this block: set options keep their values; the
  // gathering lists take the entries they do not hold yet.
  void UpdateConfig(const Host& other);
  void SetCustomOpts(const Namespace& ns, std::shared_ptr<CustomOption> value);
  std::shared_ptr<CustomOption> GetCustomOpts(const Namespace& ns);
  // Expands "~" and "%" tokens of the block's paths and commands in place.
  void Expand(ExpandInfo& info);
};

// Identities of the keywords: one per option field, plus Include.
enum class Opt : int {
#define KX_SSH_OPTION(member, kind) member,
#include "sshutils/conf/options.inc"
#undef KX_SSH_OPTION
  Include,
};

enum class Kind { Text, Flag, Int, Choice, TextList, IntList, ForwardList, Persist, Addr, Span, Rekey };

using FieldPtr = std::variant<
    KX_OPT_TYPE_Text Host::*, KX_OPT_TYPE_Flag Host::*, KX_OPT_TYPE_Int Host::*,
    KX_OPT_TYPE_Choice Host::*, KX_OPT_TYPE_TextList Host::*, KX_OPT_TYPE_IntList Host::*,
    KX_OPT_TYPE_ForwardList Host::*, KX_OPT_TYPE_Persist Host::*, KX_OPT_TYPE_Addr Host::*,
    KX_OPT_TYPE_Span Host::*, KX_OPT_TYPE_Rekey Host::*>;

struct OptionInfo {
  std::string name;  // as the writer spells it
  Opt id;
  Kind kind;
  FieldPtr field;
  std::vector<YesNoAskAlwaysEtc> allowed;  // for Choice options
};

// The 98 option fields in declared order.
const std::vector<OptionInfo>& OptionTable();
const OptionInfo& InfoOf(Opt id);
// opCodes: lowercased keyword -> identity (99 entries, Include included).
const std::map<std::string, Opt, std::less<>>& opCodes();
std::optional<Opt> LookupKeyword(std::string_view keyword);  // any case
// Lists joined with commas / single spaces when written.
bool IsCommaSep(Opt id);
bool IsSpaceSep(Opt id);

class Debugger;
class MatchBlockChecker;
class Resolver;

// Removes whole values accepted by a FilterOut filter.
using FilterFunc = std::function<bool(const std::string&)>;

// An ordered list of shared blocks. Copies share the blocks.
struct Config {
  std::vector<std::shared_ptr<Host>> hosts;

  // One-block configurations holding the options for one host name.
  Config GetConfigForHost(const std::string& host) const;
  Config GetConfigForHostWithDbg(const std::string& host, Debugger* dbg) const;
  // `resolver` null: the system resolver.
  Config GetConfigForHostWithMatchBlockChecker(const std::string& host, MatchBlockChecker& checker,
                                               const Resolver* resolver = nullptr) const;

  void Expand();
  void ExpandWithInfo(ExpandInfo& info);

  // ssh_config text. Fails, writing nothing, when a value holds a line feed,
  // carriage return or NUL (it would change the meaning of the file).
  Result<std::string> String() const;
  // New blocks with the values that `filter` accepts removed from the named
  // fields; an unknown field name is an InvalidFieldError.
  Result<Config> FilterOut(const std::vector<std::string>& names, const FilterFunc& filter) const;
};

// FilterOut's error payload for a field name the block record does not have.
struct InvalidFieldError {
  std::string name;
  std::string Text() const { return "Invalid field: " + name; }
};

}  // namespace kx::sshutils::conf
