// The in-memory model of an ssh_config: a Config is an ordered list of shared
// Host blocks; every option of a block is absent until given.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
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
struct Host;

// Identities of the keywords: one per option field, plus Include.
enum class Opt : int {
#define KX_SSH_OPTION(member, kind) member,
#include "sshutils/conf/options.inc"
#undef KX_SSH_OPTION
  Include,
};


// Memory for the blocks of one parsed file and their values, handed out in
// order and given back all at once when the last block goes. Its pages are
// made a chunk at a time: a large file has tens of thousands of values, and
// a page fault for each new page cost more than the parse.
class NodeArena {
 public:
  NodeArena() = default;
  ~NodeArena();
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  void* Allocate(size_t size, size_t align);

 private:
  struct Chunk {
    void* base;
    size_t size;
  };
  std::vector<Chunk> chunks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// The arena the parser of this thread is filling, if any: only then do new
// values of its blocks go into it, so blocks changed later free what they drop.
NodeArena* ParsingArena();
class ParsingInto {
 public:
  explicit ParsingInto(NodeArena* arena);
  ~ParsingInto();
  ParsingInto(const ParsingInto&) = delete;
  ParsingInto& operator=(const ParsingInto&) = delete;

 private:
  NodeArena* prev_;
};

// Allocator of blocks in an arena; keeps the arena alive.
template <typename T>
struct ArenaAllocator {
  using value_type = T;
  std::shared_ptr<NodeArena> arena;
  explicit ArenaAllocator(std::shared_ptr<NodeArena> a) : arena(std::move(a)) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& o) : arena(o.arena) {}
  T* allocate(size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T*, size_t) {}
  template <typename U>
  bool operator==(const ArenaAllocator<U>& o) const { return arena == o.arena; }
};

// Storage of one option value a block sets; blocks keep a list of these.
struct SlotNode {
  virtual ~SlotNode() = default;
  virtual std::unique_ptr<SlotNode> Clone() const = 0;
  std::unique_ptr<SlotNode> next;
  uint8_t id = 0;
  bool in_arena = false;  // its memory goes with the arena

  void operator delete(SlotNode* p, std::destroying_delete_t) {
    const bool in_arena = p->in_arena;
    p->~SlotNode();
    if (!in_arena) ::operator delete(p);
  }
};

template <typename T>
struct SlotValue final : SlotNode {
  template <typename... A>
  explicit SlotValue(A&&... a) : value(std::forward<A>(a)...) {}
  std::unique_ptr<SlotNode> Clone() const override {
    auto c = std::make_unique<SlotValue>(value);
    c->id = id;
    return c;
  }
  T value;
};

// One option of a block, used like std::optional<T>. It holds no value
// itself: a block keeps only the options it sets, and a Slot finds its
// value through the block it is a member of (slot k sits at byte k of the
// block). So a Slot is never copied or moved on its own.
template <typename T>
class Slot {
 public:
  using value_type = T;
  explicit constexpr Slot(Opt id) : id_(uint8_t(id)) {}
  explicit constexpr Slot(uint8_t id) : id_(id) {}
  Slot(const Slot&) = delete;

  bool has_value() const { return Find() != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *Find(); }
  const T& operator*() const { return *Find(); }
  T* operator->() { return Find(); }
  const T* operator->() const { return Find(); }
  T& value() {
    if (T* v = Find()) return *v;
    throw std::bad_optional_access();
  }
  const T& value() const {
    if (const T* v = Find()) return *v;
    throw std::bad_optional_access();
  }
  template <typename U>
  T value_or(U&& fallback) const {
    const T* v = Find();
    return v ? *v : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename... A>
  T& emplace(A&&... a);
  void reset();

  Slot& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  Slot& operator=(const T& v) {
    emplace(v);
    return *this;
  }
  Slot& operator=(T&& v) {
    emplace(std::move(v));
    return *this;
  }
  template <typename O>
    requires std::same_as<std::remove_cvref_t<O>, std::optional<T>>
  Slot& operator=(O&& o) {
    if (o) {
      emplace(*std::forward<O>(o));
    } else {
      reset();
    }
    return *this;
  }
  Slot& operator=(const Slot& o) {
    if (this != &o) {
      if (const T* v = o.Find()) {
        emplace(*v);
      } else {
        reset();
      }
    }
    return *this;
  }
  operator std::optional<T>() const {
    const T* v = Find();
    return v ? std::optional<T>(*v) : std::nullopt;
  }

  friend bool operator==(const Slot& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const Slot& a, const T& b) { return a.has_value() && *a == b; }
  friend bool operator==(const Slot& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!b || *a == *b);
  }
  friend bool operator==(const Slot& a, const Slot& b) {
    return a.has_value() == b.has_value() && (!b || *a == *b);
  }

 private:
  friend struct Host;
  Host& Owner() const;
  T* Find() const;

  uint8_t id_;
};

#define KX_OPT_TYPE_Text Slot<std::string>
#define KX_OPT_TYPE_Flag Slot<bool>
#define KX_OPT_TYPE_Int Slot<int64_t>
#define KX_OPT_TYPE_Choice Slot<YesNoAskAlwaysEtc>
#define KX_OPT_TYPE_TextList Slot<std::vector<std::string>>
#define KX_OPT_TYPE_IntList Slot<std::vector<int64_t>>
#define KX_OPT_TYPE_ForwardList Slot<ForwardList>
#define KX_OPT_TYPE_Persist Slot<conf::ControlPersist>
#define KX_OPT_TYPE_Addr Slot<conf::HostPort>
#define KX_OPT_TYPE_Span Slot<conf::Duration>
#define KX_OPT_TYPE_Rekey Slot<conf::RekeyLimit>

inline constexpr uint8_t kUnknownOptionsSlot = uint8_t(Opt::Include);
inline constexpr uint8_t kCustomOptionsSlot = kUnknownOptionsSlot + 1;

// One block. Field names are the option names (Host_ is the option Host).
// The slots come first, one byte each: the options in the order of Opt,
// then the unknown and the custom options.
struct Host {
#define KX_SSH_OPTION(member, kind) KX_OPT_TYPE_##kind member{Opt::member};
#include "sshutils/conf/options.inc"
#undef KX_SSH_OPTION

  // Unknown option name as written -> value; present only when read with
  // unknown options kept.
  Slot<std::map<std::string, std::string>> ZZZUnknownOptions{kUnknownOptionsSlot};
  Slot<std::map<Namespace, std::shared_ptr<CustomOption>>> zzzCustomOptions{kCustomOptionsSlot};

  Host() = default;
  // A block whose values, while `arena` is the parsing one, go into it.
  explicit Host(std::shared_ptr<NodeArena> arena) : arena_(std::move(arena)) {}
  Host(const Host& o);
  Host(Host&& o) noexcept;
  Host& operator=(const Host& o);
  Host& operator=(Host&& o) noexcept;
  ~Host();

  // Fills every unset option with the client's default; returns *this.
  Host& PopulateDefaults();
  // Merges `other` into this block: set options keep their values; the
  // gathering lists take the entries they do not hold yet.
  void UpdateConfig(const Host& other);
  void SetCustomOpts(const Namespace& ns, std::shared_ptr<CustomOption> value);
  std::shared_ptr<CustomOption> GetCustomOpts(const Namespace& ns);
  // Expands "~" and "%" tokens of the block's paths and commands in place.
  void Expand(ExpandInfo& info);

 private:
  template <typename T>
  friend class Slot;
  SlotNode* FindNode(uint8_t id) const;
  // Unlinks and returns the node of `id`, if any.
  std::unique_ptr<SlotNode> TakeNode(uint8_t id);
  void AddNode(std::unique_ptr<SlotNode> node);
  void CopyNodes(const Host& o);
  template <typename T, typename... A>
  SlotValue<T>* NewNode(A&&... a) {
    if (arena_ && arena_.get() == ParsingArena()) {
      auto* n = new (arena_->Allocate(sizeof(SlotValue<T>), alignof(SlotValue<T>))) SlotValue<T>(std::forward<A>(a)...);
      n->in_arena = true;
      return n;
    }
    return new SlotValue<T>(std::forward<A>(a)...);
  }

  std::shared_ptr<NodeArena> arena_;  // where values in the arena live; kept while they do
  std::unique_ptr<SlotNode> values_;  // the options set, most recently set first
};

template <typename T>
Host& Slot<T>::Owner() const {
  return *reinterpret_cast<Host*>(const_cast<char*>(reinterpret_cast<const char*>(this)) - id_);
}

template <typename T>
T* Slot<T>::Find() const {
  SlotNode* n = Owner().FindNode(id_);
  return n ? &static_cast<SlotValue<T>*>(n)->value : nullptr;
}

template <typename T>
template <typename... A>
T& Slot<T>::emplace(A&&... a) {
  // Built before the old value goes, so emplacing from it works.
  Host& h = Owner();
  SlotValue<T>* raw = h.template NewNode<T>(std::forward<A>(a)...);
  std::unique_ptr<SlotNode> node(raw);
  node->id = id_;
  T& v = raw->value;
  h.TakeNode(id_);
  h.AddNode(std::move(node));
  return v;
}

template <typename T>
void Slot<T>::reset() {
  Owner().TakeNode(id_);
}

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
