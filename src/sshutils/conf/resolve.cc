/*
 * Works out the settings for one host name from parsed ssh_config blocks, and provides the system
 * DNS resolver and command runner that canonicalization and Match exec use. ResolveHost walks the
 * blocks of a pass in file order and merges every applying Host block and every passing Match
 * block into one result block. When CanonicalizeHostname asks for it, the name is canonicalized
 * against CanonicalDomains and a second pass runs with the canonical name. Blocks come from an
 * in-memory Config, or from a filtered re-read of the file for each pass in ResolveHostFromFile.
 * SystemMatchBlockChecker reads its ExpandInfo, which SetRemoteHostname updates before each Match
 * check.
 */
#include "sshutils/conf/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "sshutils/conf/parser.h"
#include "sshutils/match/match.h"

namespace kx::sshutils::conf {
namespace {

// Splits at any single character of seps. With keep_empty, "a,,b" on "," gives a, "", b, and an
// empty s gives one empty piece; without it the result is a, b, and an empty s gives no pieces.
std::vector<std::string> SplitAny(std::string_view s, std::string_view seps, bool keep_empty) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find_first_of(seps, b);
    std::string_view piece = s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    if (keep_empty || !piece.empty()) out.emplace_back(piece);
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  return out;
}

class SysResolver : public Resolver {
 public:
  // A failed lookup is an error; an answer with no canonical name returns "", which Canonicalize
  // treats as no CNAME. A trailing dot is added when missing, e.g. "web.example" becomes
  // "web.example.".
  Result<std::string> LookupCNAME(const std::string& name) const override {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Error(fmt::format("lookup {}: {}", name, ::gai_strerror(rc)));
    std::string canon = res && res->ai_canonname ? res->ai_canonname : "";
    ::freeaddrinfo(res);
    if (!canon.empty() && !canon.ends_with('.')) canon += '.';
    return canon;
  }
  // Returns the numeric address of each result. Results getnameinfo cannot format are skipped, so
  // a successful lookup can return an empty list.
  Result<std::vector<std::string>> LookupHost(const std::string& name) const override {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Error(fmt::format("lookup {}: {}", name, ::gai_strerror(rc)));
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char host[NI_MAXHOST];
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
        out.emplace_back(host);
      }
    }
    ::freeaddrinfo(res);
    return out;
  }
};

class SysRunner : public CommandRunner {
 public:
  Result<void> Run(const std::vector<std::string>& argv) override {
    // All three standard streams go to null, so a command neither reads input nor shows output; a
    // failure to start is returned as is, and a non-zero exit carries ExitCodeError with empty
    // stderr text.
    ProcessOptions opts;
    opts.argv = argv;
    opts.in = Stdio::kNull;
    opts.out = Stdio::kNull;
    opts.err = Stdio::kNull;
    KX_ASSIGN_OR_RETURN(auto proc, Process::Start(Context::Background(), std::move(opts)));
    ExitStatus st = proc->Wait();
    if (st.Success()) return Ok();
    return Error(fmt::format("exit status {}", st.code)).WithPayload(ExitCodeError{st.code, ""});
  }
};

// Requires CanonicalDomains to be set. Domains are tried in order with candidate h.domain. A
// non-empty CNAME is returned only if some permitted entry matches the candidate with its first
// field and the CNAME with the rest; otherwise that domain is skipped without an address lookup.
// With no CNAME, the candidate wins if it has any address. E.g. "web" with domain example.com and
// only an A record gives "web.example.com"; if no domain works, h is returned unchanged.
std::string Canonicalize(const Host& r, const std::string& h, const Resolver& resolver) {
  for (const auto& domain : *r.CanonicalDomains) {
    std::string candidate = h + "." + domain;
    auto cname = resolver.LookupCNAME(candidate);
    if (cname && !cname->empty()) {
      if (r.CanonicalizePermittedCNAMEs) {
        for (const auto& entry : *r.CanonicalizePermittedCNAMEs) {
          // An entry such as "*.a.example:*.b.example,*.c.example" becomes the source pattern
          // followed by its target patterns.
          auto fields = SplitAny(entry, ":,", false);
          // An entry without any pattern permits nothing.
          if (fields.empty()) continue;
          std::vector<std::string> targets(fields.begin() + 1, fields.end());
          if (match::MatchPattern(ToLowerASCII(candidate), ToLowerASCII(fields[0])) &&
              match::MatchPatternList(ToLowerASCII(*cname), targets, true)) {
            return *cname;
          }
        }
      }
      continue;
    }
    auto addrs = resolver.LookupHost(candidate);
    if (addrs && !addrs->empty()) return candidate;
  }
  return h;
}

}  // namespace

// A function-local static, so every caller shares the one process-wide instance.
const Resolver& SystemResolver() {
  static const SysResolver r;
  return r;
}

CommandRunner& SystemCommandRunner() {
  static SysRunner r;
  return r;
}

Config Config::GetConfigForHost(const std::string& host) const { return GetConfigForHostWithDbg(host, nullptr); }

// The default checker gets a context naming only the original host; with a null resolver,
// canonicalization falls back to SystemResolver.
Config Config::GetConfigForHostWithDbg(const std::string& host, Debugger* dbg) const {
  ExpandCtx ctx;
  ctx.OrigHostname = host;
  SystemMatchBlockChecker checker;
  checker.Info = &ctx;
  checker.Dbg = dbg;
  return GetConfigForHostWithMatchBlockChecker(host, checker);
}

namespace {

// Whether block `b` takes part in a pass for the lowercased name `lname`.
bool Applies(const Host& b, const std::string& lname) {
  // A non-empty Match block always joins a pass, and the checker decides on it later; a block
  // without a Host_ list is matched against an empty pattern list.
  if (b.Match && !b.Match->empty()) return true;
  static const std::vector<std::string> kNone;
  return match::MatchPatternList(lname, b.Host_ ? *b.Host_ : kNone, true);
}

// The resolution of `h`: `blocks_for(name)` gives the blocks of the pass for
// `name`, at least every block that applies to it, in file order.
template <typename BlocksFor>
Result<Config> ResolveHost(const std::string& h, MatchBlockChecker& m, const Resolver* resolver,
                           BlocksFor&& blocks_for) {
  // The result is a single block whose Host_ is the queried name.
  auto r = std::make_shared<Host>();
  r->Host_ = std::vector<std::string>{h};
  auto pass = [&](bool canonical, const std::string& name) -> Result<void> {
    std::string lname = ToLowerASCII(name);
    KX_ASSIGN_OR_RETURN(const std::vector<std::shared_ptr<Host>>* blocks, blocks_for(lname));
    for (const auto& b : *blocks) {
      if (b->Match && !b->Match->empty()) {
        // The checker learns which name and which pass this is before each Match check, and it
        // gets a copy of the settings merged so far.
        m.SetRemoteHostname(canonical, name);
        Host snapshot = *r;
        if (m.CheckMatchBlock(h, *b, snapshot)) r->UpdateConfig(*b);
      } else if (Applies(*b, lname)) {
        r->UpdateConfig(*b);
      }
    }
    return Ok();
  };
  // The first pass uses the name as given, with the canonical flag false.
  KX_TRY(pass(false, h));

  // With the default limit of 1, "web" (0 dots) may be canonicalized but "db.lan" (1 dot) is not.
  // "yes" applies only when neither ProxyCommand nor ProxyJump was set; "always" applies
  // regardless.
  int64_t max_dots = r->CanonicalizeMaxDots.value_or(1);
  int64_t dots = static_cast<int64_t>(std::count(h.begin(), h.end(), '.'));
  bool want = r->CanonicalizeHostname &&
              (*r->CanonicalizeHostname == OptALWAYS ||
               (*r->CanonicalizeHostname == OptYES && !r->ProxyCommand && !r->ProxyJump));
  if (dots < max_dots && want) {
    std::string c = h;
    // Without CanonicalDomains the second pass reruns with the unchanged name but with the
    // canonical flag set, so blocks with a canonical criterion get their turn.
    if (r->CanonicalDomains) c = Canonicalize(*r, h, resolver ? *resolver : SystemResolver());
    KX_TRY(pass(true, c));
  }
  // The canonicalization options only steer resolution and are removed from the result.
  r->CanonicalDomains.reset();
  r->CanonicalizeFallbackLocal.reset();
  r->CanonicalizeHostname.reset();
  r->CanonicalizePermittedCNAMEs.reset();
  return Config{{r}};
}

}  // namespace

Config Config::GetConfigForHostWithMatchBlockChecker(const std::string& h, MatchBlockChecker& m,
                                                     const Resolver* resolver) const {
  // Every pass sees all blocks. This source never fails, so the Result from ResolveHost always
  // holds a value and dereferencing it is sound.
  auto all = [this](const std::string&) -> Result<const std::vector<std::shared_ptr<Host>>*> { return &hosts; };
  return *ResolveHost(h, m, resolver, all);
}

Result<Config> ResolveHostFromFile(const std::string& path, const std::string& host, bool passUnknown,
                                   MatchBlockChecker& m, const Resolver* resolver) {
  Config held;
  // Each pass re-reads and re-parses the file, keeping only the blocks that apply to that pass's
  // name. held is replaced on the second pass, but the first pass has finished with its blocks by
  // then. A read or parse error ends the resolution.
  auto read = [&](const std::string& lname) -> Result<const std::vector<std::shared_ptr<Host>>*> {
    KX_ASSIGN_OR_RETURN(held, ParseSSHConfigFiltered(path, passUnknown,
                                                     [&lname](const Host& b) { return Applies(b, lname); }));
    return &held.hosts;
  };
  return ResolveHost(host, m, resolver, read);
}

Result<Config> ResolveHostFromFile(const std::string& path, const std::string& host, bool passUnknown) {
  ExpandCtx ctx;
  ctx.OrigHostname = host;
  SystemMatchBlockChecker checker;
  checker.Info = &ctx;
  return ResolveHostFromFile(path, host, passUnknown, checker);
}

// The first resolved block is changed in place, so a caller still holding the same Config sees the
// defaults and expansions. Tokens are then expanded with the remote user, HostName or else the
// target, and the port.
std::shared_ptr<Host> ConnectionBlock(const Config& resolved, const std::string& target) {
  std::shared_ptr<Host> block = resolved.hosts.empty() ? std::make_shared<Host>() : resolved.hosts[0];
  block->PopulateDefaults();
  ExpandCtx ec;
  ec.RemoteUser = block->User.value_or("");
  ec.RemoteHostname = block->HostName ? *block->HostName : target;
  ec.OrigHostname = target;
  ec.DestPort = std::to_string(block->Port.value_or(0));
  block->Expand(ec);
  return block;
}

Result<std::shared_ptr<Host>> ConnectionBlockFromFile(const std::string& path, const std::string& target,
                                                      Debugger* dbg) {
  ExpandCtx ctx;
  ctx.OrigHostname = target;
  SystemMatchBlockChecker checker;
  checker.Info = &ctx;
  checker.Dbg = dbg;
  auto resolved = ResolveHostFromFile(path, target, /*passUnknown=*/true, checker);
  // A missing file resolves to a default block for the target; any other read or parse error is
  // returned.
  if (!resolved && IsNotExist(resolved.error())) return ConnectionBlock(Config{}, target);
  if (!resolved) return resolved.error();
  return ConnectionBlock(*resolved, target);
}

void SystemMatchBlockChecker::SetRemoteHostname(bool c, const std::string& name) {
  canonicalized = c;
  if (Info) Info->SetRemoteHostname(name);
}

// Words pair into criteria: all, final and canonical stand alone, and every other keyword takes
// the next word. E.g. ["host", "*.lan", "exec", "\"test -f x\""] gives host:*.lan and exec:"test
// -f x". Criteria run in order and the first that fails ends the check, so a later exec is not
// run. Keywords other than the five pattern keywords hold.
bool SystemMatchBlockChecker::CheckMatchBlock(const std::string& orig, const Host& block, const Host& current) {
  if (!block.Match || block.Match->empty()) return false;
  const auto& w = *block.Match;
  if (w[0] == "all") return true;
  struct Criterion {
    std::string keyword;  // lowercased
    std::optional<std::string> arg;
  };
  std::vector<Criterion> criteria;
  for (size_t i = 0; i < w.size(); ++i) {
    std::string kw = ToLowerASCII(w[i]);
    if (kw == "all" || kw == "final" || kw == "canonical") {
      criteria.push_back({kw, std::nullopt});
    } else if (i + 1 < w.size()) {
      criteria.push_back({kw, w[i + 1]});
      ++i;
    } else {
      criteria.push_back({kw, std::nullopt});
    }
  }
  // In the first pass any canonical criterion fails the block; in the canonical pass, "canonical
  // all" or "!canonical all" holds at once.
  if (!canonicalized) {
    for (const auto& c : criteria) {
      if (c.keyword == "canonical") return false;
    }
  } else if (w.size() >= 2 && (w[0] == "canonical" || w[0] == "!canonical") && w[1] == "all") {
    return true;
  }
  ExpandCtx fallback;
  ExpandInfo& info = Info ? *Info : fallback;
  for (const auto& c : criteria) {
    const std::string& k = c.keyword;
    if (k == "all" || k == "final" || k == "canonical") continue;
    bool takes_patterns = k == "host" || k == "originalhost" || k == "user" || k == "localuser" || k == "exec";
    if (!takes_patterns) continue;
    // A criterion that lost its argument at the end of the line never holds.
    if (!c.arg) return false;
    // Patterns split on commas with empty pieces kept.
    auto patterns = SplitAny(*c.arg, ",", true);
    bool ok = true;
    if (k == "host") {
      // Host names are lowercased before matching; user names are matched as written.
      ok = match::MatchPatternList(ToLowerASCII(info.GetRemoteHostname()), patterns, true);
    } else if (k == "originalhost") {
      ok = match::MatchPatternList(ToLowerASCII(orig), patterns, true);
    } else if (k == "user") {
      ok = match::MatchPatternList(info.GetRemoteUser(), patterns, false);
    } else if (k == "localuser") {
      ok = match::MatchPatternList(info.GetLocalUser(), patterns, false);
    } else {
      // Before running, the port and remote user come from a defaulted copy of the merged
      // settings, which leaves current unchanged, and are put into info together with the original
      // name for percent expansion.
      Host facts = current;
      facts.PopulateDefaults();
      info.SetDestPort(*facts.Port);
      info.SetRemoteUser(*facts.User);
      info.SetOrigHostname(orig);
      ok = Exec(*c.arg, current, orig);
    }
    if (!ok) return false;
  }
  return true;
}

// Commands split at blanks and commas, with a double-quoted run kept as one command and unquoted;
// a backslash before a quote is then removed, and the command splits into words. E.g. "\"test -f
// x\",true" gives [test, -f, x] and [true].
std::vector<std::vector<std::string>> SplitExecCommands(std::string_view argument) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& cmd : SplitWords(argument, " \t\n,")) {
    std::string unescaped;
    for (size_t i = 0; i < cmd.size(); ++i) {
      if (cmd[i] == '\\' && i + 1 < cmd.size() && cmd[i + 1] == '"') continue;
      unescaped += cmd[i];
    }
    out.push_back(SplitWords(unescaped, " \t\n"));
  }
  return out;
}

// Every command must succeed; the first failure returns false and later commands are not run. Only
// the arguments get percent expansion, not the program name. Failures are logged when Dbg is set,
// with the words joined as 'a' 'b'.
bool SystemMatchBlockChecker::Exec(const std::string& argument, const Host&, const std::string&) {
  CommandRunner& runner = Runner ? *Runner : SystemCommandRunner();
  ExpandCtx fallback;
  ExpandInfo& info = Info ? *Info : fallback;
  for (auto& words : SplitExecCommands(argument)) {
    // A command without words runs nothing and does not hold.
    if (words.empty() || words[0].empty()) return false;
    for (size_t i = 1; i < words.size(); ++i) words[i] = PercentExpand(words[i], info);
    auto st = runner.Run(words);
    if (st) continue;
    if (Dbg) {
      std::string joined;
      for (size_t i = 0; i < words.size(); ++i) joined += (i ? "' '" : "") + words[i];
      if (const auto* ec = st.error().As<ExitCodeError>()) {
        Dbg->Debugf(fmt::format("Match block command `'{}'` exited non-zero: {}", joined, ec->stderr_text));
      } else {
        Dbg->Debugf(fmt::format("Command `'{}'` exited with unknown error", joined));
      }
    }
    return false;
  }
  return true;
}

}  // namespace kx::sshutils::conf
