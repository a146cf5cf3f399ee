/*
 * Builds the option tables, the keyword lookup and the per-block value storage of the ssh_config
 * model. OptionTable, the Opt enum and the Host fields are all expanded from one option list, so
 * each option's table index, enum value and Slot byte offset agree, which the static_asserts
 * check. A Host keeps only the options it sets, as a singly linked list of SlotNodes found by id.
 * While a ParsingInto scope names a block's arena, new nodes for that block are carved from
 * NodeArena chunks instead of the heap. Copying a block clones its nodes onto the heap, while
 * moving it hands over the list and shares the arena.
 */
#include "sshutils/conf/config.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <new>

#include <sys/mman.h>

#include "base/text.h"

namespace kx::sshutils::conf {
namespace {

// Options not listed here get an empty list of allowed choices.
std::vector<YesNoAskAlwaysEtc> AllowedFor(Opt id) {
  switch (id) {
    case Opt::AddKeysToAgent: return {OptYES, OptASK, OptCONFIRM, OptNO};
    case Opt::CanonicalizeHostname: return {OptYES, OptNO, OptALWAYS};
    case Opt::ControlMaster: return {OptYES, OptNO, OptASK, OptAUTO, OptAUTOASK};
    case Opt::RequestTTY: return {OptYES, OptNO, OptAUTO, OptFORCE};
    case Opt::StrictHostKeyChecking: return {OptYES, OptNO, OptASK, OptACCEPTNEW};
    case Opt::Tunnel: return {OptYES, OptNO, OptPOINT2POINT, OptETHERNET};
    case Opt::UpdateHostKeys: return {OptYES, OptNO, OptASK};
    case Opt::VerifyHostKeyDNS: return {OptYES, OptNO, OptASK};
    default: return {};
  }
}

std::string NameOf(std::string_view member) {
  // A trailing underscore is dropped, so the field Host_ is spelled Host.
  if (member.ends_with('_')) member.remove_suffix(1);
  return std::string(member);
}

}  // namespace

const std::map<std::string, YesNoAskAlwaysEtc, std::less<>>& YesNoAskAlwaysEtcMap() {
  // Allocated once and never destroyed, so it stays valid for callers that run during static
  // destruction.
  static const auto* m = new std::map<std::string, YesNoAskAlwaysEtc, std::less<>>{
      {"no", OptNO},         {"yes", OptYES},       {"ask", OptASK},
      {"always", OptALWAYS}, {"force", OptFORCE},   {"auto", OptAUTO},
      {"autoask", OptAUTOASK}, {"point-to-point", OptPOINT2POINT},
      {"ethernet", OptETHERNET}, {"confirm", OptCONFIRM}, {"accept-new", OptACCEPTNEW}};
  return *m;
}

const std::map<YesNoAskAlwaysEtc, std::string>& YesNoAskAlwaysEtcReverseMap() {
  static const auto* m = [] {
    auto* r = new std::map<YesNoAskAlwaysEtc, std::string>;
    for (const auto& [k, v] : YesNoAskAlwaysEtcMap()) (*r)[v] = k;
    return r;
  }();
  return *m;
}

const std::vector<OptionInfo>& OptionTable() {
  static const auto* t = new std::vector<OptionInfo>{
#define KX_SSH_OPTION(member, kind) \
  OptionInfo{NameOf(#member), Opt::member, Kind::kind, FieldPtr(&Host::member), AllowedFor(Opt::member)},
#include "sshutils/conf/options.inc"
#undef KX_SSH_OPTION
  };
  return *t;
}

const OptionInfo& InfoOf(Opt id) { return OptionTable()[static_cast<size_t>(id)]; }

const std::map<std::string, Opt, std::less<>>& opCodes() {
  static const auto* m = [] {
    auto* r = new std::map<std::string, Opt, std::less<>>;
    // Keys are lowercased here, which lets KeywordIndex lowercase only the searched keyword when
    // comparing.
    for (const auto& o : OptionTable()) (*r)[ToLowerASCII(o.name)] = o.id;
    (*r)["include"] = Opt::Include;
    return r;
  }();
  return *m;
}

namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; }

// FNV-1a of the keyword in lower case.
uint32_t KeywordHash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ uint8_t(LowerASCII(c))) * 16777619u;
  return h;
}

// Every line of a file is looked up: an open-addressed table of opCodes()'s
// keys, compared without regard to ASCII case.
struct KeywordIndex {
  static constexpr size_t kSlots = 512;  // a power of two, over four times the keywords
  std::pair<std::string_view, Opt> slot[kSlots] = {};

  KeywordIndex() {
    for (const auto& [name, id] : opCodes()) {
      // Linear probing: a taken slot sends the key on to the next slot, wrapping at 512.
      size_t i = KeywordHash(name) & (kSlots - 1);
      while (!slot[i].first.empty()) i = (i + 1) & (kSlots - 1);
      slot[i] = {name, id};
    }
  }
  std::optional<Opt> Find(std::string_view kw) const {
    // Probing ends at the first empty slot, which exists because there are far fewer keywords than
    // slots; "HostName" and "hostname" hash alike because both are lowercased first.
    for (size_t i = KeywordHash(kw) & (kSlots - 1); !slot[i].first.empty(); i = (i + 1) & (kSlots - 1)) {
      std::string_view name = slot[i].first;
      if (name.size() != kw.size()) continue;
      size_t k = 0;
      while (k < kw.size() && LowerASCII(kw[k]) == name[k]) ++k;
      if (k == kw.size()) return slot[i].second;
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<Opt> LookupKeyword(std::string_view keyword) {
  static const auto* index = new KeywordIndex;
  return index->Find(keyword);
}

bool IsCommaSep(Opt id) {
  switch (id) {
    case Opt::CanonicalDomains:
    case Opt::CanonicalizePermittedCNAMEs:
    case Opt::Ciphers:
    case Opt::HostKeyAlgorithms:
    case Opt::KbdInteractiveDevices:
    case Opt::KexAlgorithms:
    case Opt::MACs:
    case Opt::PreferredAuthentications:
    case Opt::HostbasedKeyTypes:
    case Opt::ProxyJump:
    case Opt::PubkeyAcceptedAlgorithms:
      return true;
    default:
      return false;
  }
}

bool IsSpaceSep(Opt id) {
  switch (id) {
    case Opt::IgnoreUnknown:
    case Opt::IPQoS:
    case Opt::SendEnv:
    case Opt::UserKnownHostsFile:
    case Opt::GlobalKnownHostsFile:
      return true;
    default:
      return false;
  }
}

// A Slot finds its block by its own id as the offset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define KX_SSH_OPTION(member, kind) \
  static_assert(offsetof(Host, member) == size_t(Opt::member), "slot " #member " out of place");
#include "sshutils/conf/options.inc"
#undef KX_SSH_OPTION
// The unknown and custom option maps follow the Opt slots at the next two offsets, matching the
// ids they are given.
static_assert(offsetof(Host, ZZZUnknownOptions) == kUnknownOptionsSlot);
static_assert(offsetof(Host, zzzCustomOptions) == kCustomOptionsSlot);
#pragma GCC diagnostic pop

namespace {
thread_local NodeArena* t_parsing = nullptr;
}  // namespace

NodeArena* ParsingArena() { return t_parsing; }
// The previous arena is restored on destruction, so nested scopes unwind correctly.
ParsingInto::ParsingInto(NodeArena* arena) : prev_(t_parsing) { t_parsing = arena; }
ParsingInto::~ParsingInto() { t_parsing = prev_; }

NodeArena::~NodeArena() {
  for (const Chunk& c : chunks_) ::munmap(c.base, c.size);
}

void* NodeArena::Allocate(size_t size, size_t align) {
  // Rounds next_ up to align, which must be a power of two; for example, next_ at 0x1003 with
  // align 8 gives 0x1008.
  auto at = [&] { return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(next_) + align - 1) & ~(align - 1)); };
  if (!next_ || at() + size > end_) {
    // Chunks double from 64 KiB to 1 MiB: a small file takes little.
    size_t want = chunks_.empty() ? size_t(64) << 10 : std::min(chunks_.back().size * 2, size_t(1) << 20);
    // A large request gets a chunk that fits it: size 200000 with align 16 gives 200016+4095
    // rounded down to a multiple of 4096, which is 200704 bytes, more than a 128 KiB second chunk.
    want = std::max(want, (size + align + 4095) & ~size_t(4095));
    // MAP_POPULATE maps the pages up front; a failed mapping throws bad_alloc, as operator new
    // would.
    void* base = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    chunks_.push_back({base, want});
    next_ = static_cast<char*>(base);
    end_ = next_ + want;
  }
  char* p = at();
  // Nothing is freed one allocation at a time; space comes back only when the destructor unmaps
  // every chunk.
  next_ = p + size;
  return p;
}

// The copy clones every node onto the heap and takes no arena, so it does not keep the source's
// arena alive.
Host::Host(const Host& o) { CopyNodes(o); }

// The values may be in `o`'s arena: it is kept for as long as they are here.
Host::Host(Host&& o) noexcept : arena_(o.arena_), values_(std::move(o.values_)) {}

Host& Host::operator=(const Host& o) {
  if (this != &o) {
    // The old nodes are dropped first; arena_ is left as it was, since clones never go into an
    // arena.
    values_.reset();
    CopyNodes(o);
  }
  return *this;
}

Host& Host::operator=(Host&& o) noexcept {
  if (this != &o) {
    // The old values go while their arena is still held.
    values_ = std::move(o.values_);
    arena_ = o.arena_;
  }
  return *this;
}

Host::~Host() {
  // Unlinked one by one, so a long list is not freed by deep recursion.
  while (values_) values_ = std::move(values_->next);
}

SlotNode* Host::FindNode(uint8_t id) const {
  for (SlotNode* n = values_.get(); n; n = n->next.get()) {
    if (n->id == id) return n;
  }
  return nullptr;
}

std::unique_ptr<SlotNode> Host::TakeNode(uint8_t id) {
  // Walking pointers to links lets the matching node be unlinked in place, whether it is the head
  // or further down.
  for (std::unique_ptr<SlotNode>* link = &values_; *link; link = &(*link)->next) {
    if ((*link)->id == id) {
      std::unique_ptr<SlotNode> n = std::move(*link);
      *link = std::move(n->next);
      return n;
    }
  }
  return nullptr;
}

void Host::AddNode(std::unique_ptr<SlotNode> node) {
  // Pushing at the head takes constant time; emplace removes any older node of the same id first,
  // so each id appears at most once.
  node->next = std::move(values_);
  values_ = std::move(node);
}

void Host::CopyNodes(const Host& o) {
  // Keeps the order of `o`'s list.
  std::unique_ptr<SlotNode>* tail = &values_;
  for (const SlotNode* n = o.values_.get(); n; n = n->next.get()) {
    *tail = n->Clone();
    tail = &(*tail)->next;
  }
}

void Host::SetCustomOpts(const Namespace& ns, std::shared_ptr<CustomOption> value) {
  // Creates the map when it is absent; a value already stored under ns is replaced.
  if (!zzzCustomOptions) zzzCustomOptions.emplace();
  (*zzzCustomOptions)[ns] = std::move(value);
}

std::shared_ptr<CustomOption> Host::GetCustomOpts(const Namespace& ns) {
  // Even a lookup creates the empty map, so afterwards zzzCustomOptions reports a value; a missing
  // namespace gives null.
  if (!zzzCustomOptions) zzzCustomOptions.emplace();
  auto it = zzzCustomOptions->find(ns);
  return it == zzzCustomOptions->end() ? nullptr : it->second;
}

}  // namespace kx::sshutils::conf
