/*
 * Parses ssh_config text into a Config of Host blocks by pulling items from the lexer one at a
 * time. Run starts an implicit first block; each Host or Match keyword closes the current block
 * and opens another, and pattern items fill its Host_ or Match list. Any other keyword goes to
 * ReadOption, which pulls its own value item and stores it through the field pointer InfoOf gives.
 * In a block the first value of an option wins and later ones are consumed and dropped, but the
 * file, forward, SendEnv and IgnoreUnknown lists accumulate. Unknown keywords are kept, skipped by
 * IgnoreUnknown patterns, or reported.
 */
#include "sshutils/conf/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/text.h"
#include "sshutils/conf/lexer.h"
#include "sshutils/match/match.h"

namespace kx::sshutils::conf {
namespace {

// These are the six characters std::isspace accepts in the "C" locale.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsWhite(s[b])) ++b;
  while (e > b && IsWhite(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

// Trim of a text the caller gives up: no copy when nothing is trimmed.
std::string TrimOwned(std::string s) {
  // When the view is as long as the string, nothing was trimmed, so the string is returned by move
  // with no copy.
  std::string_view t = TrimView(s);
  if (t.size() == s.size()) return s;
  return std::string(t);
}

// Examples: "a/b/c" gives "a/b", "c" gives "." and "/c" gives "/". The result is the base
// directory for Include patterns.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error PE(const item& it, bool with_lex_err) {
  // The item's own text becomes the message. The lexer's error is attached only when the caller
  // asks and the item has one.
  ParseError pe{it.val, std::string(it.file), it.line, std::nullopt};
  if (with_lex_err && it.err) pe.lexErr = it.err;
  return pe.ToError();
}

// A signed decimal in the 32-bit range.
std::optional<int64_t> ParseInt32(std::string_view s) {
  // Atoi's result is range-checked, so "2147483648" is refused although an int64_t could hold it.
  auto r = Atoi(s);
  if (!r || *r < std::numeric_limits<int32_t>::min() || *r > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return *r;
}

Error NotNumeric(const item& it, std::string_view text) {
  return LexemeError{fmt::format("item (`{}') isn't be numeric", text), std::string(it.file), it.line}.ToError();
}

class Parser {
 public:
  // Included files are read whole and their patterns globbed against the source file's directory.
  // A filter that tests false is treated as no filter, and only an unfiltered parse gets an arena.
  Parser(ConfigText input, const std::string& source, bool pass_unknown, const BlockFilter* keep = nullptr)
      : lex_(std::move(input), source, StartState::Top, ReadWholeFile,
             [g = sshGlobber{DirOf(source)}](const std::string& p) { return g.Glob(p); }),
        pass_unknown_(pass_unknown),
        keep_(keep && *keep ? keep : nullptr),
        // Blocks that are kept all go in one arena; a filtered read drops
        // most of its blocks, whose memory the next ones then reuse.
        arena_(keep_ ? nullptr : std::make_shared<NodeArena>()) {}

  Result<Config> Run() {
    ParsingInto filling(arena_.get());
    // This first block holds options written before any Host or Match line; it has an empty Host_
    // list.
    cur_ = NewBlock();
    cur_->Host_.emplace();
    for (;;) {
      item it = lex_.Next();
      switch (it.typ) {
        case TokenKind::Keyword:
          if (it.opt == Opt::Host_) {
            EndBlock();
            cur_ = NewBlock();
            cur_->Host_.emplace();
          } else if (it.opt == Opt::Match) {
            EndBlock();
            cur_ = NewBlock();
            cur_->Match.emplace();
            last_match_word_.clear();
          } else {
            KX_TRY(Option(it));
          }
          break;
        case TokenKind::oHostValue:
          if (!cur_->Host_) cur_->Host_.emplace();
          cur_->Host_->push_back(it.val);
          break;
        case TokenKind::oMatchValue: {
          if (!cur_->Match) cur_->Match.emplace();
          // The word after "exec" keeps its quotes and every other word is dequoted. For `Match
          // exec "test -f x" host web*` the words are exec, "test -f x" with its quotes, host and
          // web*. last_match_word_ is cleared at each Match.
          std::string w = ToLowerASCII(last_match_word_) == "exec" ? it.val : DeQuote(it.val);
          cur_->Match->push_back(w);
          last_match_word_ = w;
          break;
        }
        case TokenKind::oError:
          // At this point an oError item names an unknown keyword and is handled by Unknown.
          KX_TRY(Unknown(it));
          break;
        case TokenKind::oUnknown:
          // An oUnknown item here is reported with its own text.
          return PE(it, false);
        case TokenKind::oEOF:
          EndBlock();
          // The last block is closed at EOF and passes the filter like any other block.
          return Config{std::move(blocks_)};
        case TokenKind::oValue:
          // ReadOption consumes every value, so a value here has no keyword before it.
          return Error("This is a bug in the parser");
      }
    }
  }

 private:
  void EndBlock() {
    // A rejected block is dropped. cur_ is moved from either way, so a new block must follow
    // before the next option.
    if (!keep_ || (*keep_)(*cur_)) blocks_.push_back(std::move(cur_));
  }

  std::shared_ptr<Host> NewBlock() const {
    // In pass-unknown mode each block gets an unknown-options map at creation, even if it stays
    // empty.
    auto h = arena_ ? std::allocate_shared<Host>(ArenaAllocator<Host>(arena_), arena_) : std::make_shared<Host>();
    if (pass_unknown_) h->ZZZUnknownOptions.emplace();
    return h;
  }

  // The value item, or the ParseError of any other item.
  Result<item> Value() {
    item it = lex_.Next();
    if (it.typ != TokenKind::oValue) return PE(it, true);
    return it;
  }

  Result<std::string> getString() {
    KX_ASSIGN_OR_RETURN(item it, Value());
    // The value is trimmed, so "  alice " gives "alice".
    return TrimOwned(std::move(it.val));
  }

  Result<bool> getBool() {
    KX_ASSIGN_OR_RETURN(item it, Value());
    // The match ignores case and surrounding space: " Yes" gives true, while "on" is an error
    // naming that value.
    std::string v = ToLowerASCII(Trim(it.val));
    if (v == "yes" || v == "true") return true;
    if (v == "no" || v == "false") return false;
    return PE(it, false);
  }

  Result<int64_t> getInt() {
    KX_ASSIGN_OR_RETURN(item it, Value());
    auto v = ParseInt32(TrimView(it.val));
    if (!v) return NotNumeric(it, it.val);
    return *v;
  }

  Result<YesNoAskAlwaysEtc> getYesNoAskAlwaysEtc(const std::vector<YesNoAskAlwaysEtc>& allowed) {
    KX_ASSIGN_OR_RETURN(item it, Value());
    const auto& m = YesNoAskAlwaysEtcMap();
    // The value must be a known choice and also one of the option's allowed ones; any other gives
    // an error naming the value.
    auto found = m.find(ToLowerASCII(Trim(it.val)));
    if (found == m.end() || std::find(allowed.begin(), allowed.end(), found->second) == allowed.end()) {
      return PE(it, false);
    }
    return found->second;
  }

  Result<std::vector<std::string>> getCommaSepStrings() {
    KX_ASSIGN_OR_RETURN(item it, Value());
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
      size_t e = it.val.find(',', b);
      // Each comma piece is trimmed and dequoted and empty pieces are dropped, so `a, "b",,c`
      // gives a, b, c.
      std::string piece = DeQuote(std::string_view(it.val).substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    return out;
  }

  Result<std::vector<std::string>> getSpaceSepStrings() {
    KX_ASSIGN_OR_RETURN(item it, Value());
    // The words are split by the String-mode lexer, so quoted words keep their spaces and then
    // lose their quotes.
    return SplitWords(it.val, " \t\n");
  }

  Result<std::vector<int64_t>> getCommaSepInts() {
    KX_ASSIGN_OR_RETURN(item it, Value());
    std::vector<int64_t> out;
    size_t b = 0;
    for (;;) {
      size_t e = it.val.find(',', b);
      // For example, "1, 2,,3" gives 1, 2, 3, and "1,x" fails naming "x".
      std::string piece = Trim(std::string_view(it.val).substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (!piece.empty()) {
        auto v = ParseInt32(piece);
        if (!v) return NotNumeric(it, piece);
        out.push_back(*v);
      }
      if (e == std::string::npos) break;
      b = e + 1;
    }
    return out;
  }

  // The value-type getters: Parse of a new value of type T.
  template <typename T>
  Result<T> getValue() {
    item it = lex_.Next();
    // Unlike Value, this error leaves out any lexer error.
    if (it.typ != TokenKind::oValue) return PE(it, false);
    T v;
    if (auto st = v.Parse(Trim(it.val)); !st) {
      LexemeError le = AsLexemeError(st.error());
      // The type's own error is moved to the item's file and line and attached to the ParseError.
      le.file = std::string(it.file);
      le.line = it.line;
      return ParseError{it.val, std::string(it.file), it.line, le}.ToError();
    }
    return v;
  }

  // Prefixes a ParseError's message with the keyword as written.
  static Error Prefixed(const item& kw, const Error& err) {
    // For example, keyword "Port" and message "abc" give "Port abc". Errors of other kinds pass
    // unchanged.
    if (const auto* pe = err.As<ParseError>()) {
      ParseError p = *pe;
      p.msg = kw.val + " " + p.msg;
      return p.ToError();
    }
    return err;
  }

  bool Present(Opt id) const {
    // ProxyJump and ProxyCommand count as one option, so whichever comes first in a block wins and
    // the other is dropped.
    if (id == Opt::ProxyJump || id == Opt::ProxyCommand) {
      return cur_->ProxyJump.has_value() || cur_->ProxyCommand.has_value();
    }
    return std::visit([&](auto field) { return ((*cur_).*field).has_value(); }, InfoOf(id).field);
  }

  Result<void> Option(const item& kw) {
    // no_prefix_ is set only by the AddressFamily missing-value path, and only for the current
    // option.
    no_prefix_ = false;
    auto st = ReadOption(kw);
    if (!st) return no_prefix_ ? st.error() : Prefixed(kw, st.error());
    return Ok();
  }

  template <typename T>
  static void Append(Slot<std::vector<T>>& list, std::vector<T> more) {
    // An absent list is created first, so the first occurrence starts the list and later ones
    // extend it.
    if (!list) list.emplace();
    for (auto& v : more) list->push_back(std::move(v));
  }

  Result<void> ReadOption(const item& kw) {
    Host& h = *cur_;
    switch (kw.opt) {
      case Opt::IdentityFile:
      case Opt::CertificateFile: {
        KX_ASSIGN_OR_RETURN(std::string v, getString());
        auto& list = kw.opt == Opt::IdentityFile ? h.IdentityFile : h.CertificateFile;
        // The path is trimmed and then dequoted, so `"/tmp/id one"` gives /tmp/id one; each
        // occurrence appends.
        Append(list, {DeQuote(v)});
        return Ok();
      }
      case Opt::LocalForward:
      case Opt::RemoteForward: {
        KX_ASSIGN_OR_RETURN(Forward f, getValue<Forward>());
        auto& list = kw.opt == Opt::LocalForward ? h.LocalForward : h.RemoteForward;
        Append(list, {std::make_shared<const Forward>(std::move(f))});
        return Ok();
      }
      case Opt::IgnoreUnknown: {
        KX_ASSIGN_OR_RETURN(auto words, getSpaceSepStrings());
        // The lowercased patterns stay in force for the rest of the parse, across blocks, and
        // affect only unknown keywords that come after them.
        for (const auto& w : words) unknown_patterns_.push_back(ToLowerASCII(Trim(w)));
        Append(h.IgnoreUnknown, std::move(words));
        return Ok();
      }
      case Opt::SendEnv: {
        KX_ASSIGN_OR_RETURN(auto words, getSpaceSepStrings());
        Append(h.SendEnv, std::move(words));
        return Ok();
      }
      default:
        break;
    }
    // The repeated option's value is consumed unchecked and dropped; only a lexer error item there
    // is reported.
    if (Present(kw.opt)) {
      item dropped = lex_.Next();
      if (dropped.typ == TokenKind::oError) return PE(dropped, true);
      return Ok();
    }
    const OptionInfo& info = InfoOf(kw.opt);
    if (kw.opt == Opt::AddressFamily) {
      item it = lex_.Next();
      if (it.typ != TokenKind::oValue) {
        no_prefix_ = true;
        return ParseError{it.val, std::string(it.file), it.line, std::nullopt}.ToError();
      }
      std::string v = ToLowerASCII(Trim(it.val));
      if (v != "any" && v != "inet" && v != "inet6") return PE(it, false);
      h.AddressFamily = v;
      return Ok();
    }
    if (kw.opt == Opt::IPQoS) {
      KX_ASSIGN_OR_RETURN(auto words, getSpaceSepStrings());
      // IPQoS takes at most two words. "af21 cs1 x y" fails with "x, y", placed at the keyword's
      // file and line.
      if (words.size() > 2) {
        std::string extra;
        for (size_t i = 2; i < words.size(); ++i) extra += (i > 2 ? ", " : "") + words[i];
        return ParseError{extra, std::string(kw.file), kw.line, std::nullopt}.ToError();
      }
      h.IPQoS = std::move(words);
      return Ok();
    }
    switch (info.kind) {
      case Kind::Text: {
        KX_ASSIGN_OR_RETURN(std::string v, getString());
        // IdentityAgent is the one text option that is dequoted.
        if (kw.opt == Opt::IdentityAgent) v = DeQuote(v);
        h.*std::get<KX_OPT_TYPE_Text Host::*>(info.field) = std::move(v);
        return Ok();
      }
      case Kind::Flag: {
        KX_ASSIGN_OR_RETURN(bool v, getBool());
        h.*std::get<KX_OPT_TYPE_Flag Host::*>(info.field) = v;
        return Ok();
      }
      case Kind::Int: {
        KX_ASSIGN_OR_RETURN(int64_t v, getInt());
        h.*std::get<KX_OPT_TYPE_Int Host::*>(info.field) = v;
        return Ok();
      }
      case Kind::Choice: {
        KX_ASSIGN_OR_RETURN(auto v, getYesNoAskAlwaysEtc(info.allowed));
        h.*std::get<KX_OPT_TYPE_Choice Host::*>(info.field) = v;
        return Ok();
      }
      case Kind::TextList: {
        std::vector<std::string> v;
        // IsCommaSep decides whether the list is split at commas or at spaces and tabs.
        if (IsCommaSep(kw.opt)) {
          KX_ASSIGN_OR_RETURN(v, getCommaSepStrings());
        } else {
          KX_ASSIGN_OR_RETURN(v, getSpaceSepStrings());
        }
        h.*std::get<KX_OPT_TYPE_TextList Host::*>(info.field) = std::move(v);
        return Ok();
      }
      case Kind::IntList: {
        KX_ASSIGN_OR_RETURN(auto v, getCommaSepInts());
        h.*std::get<KX_OPT_TYPE_IntList Host::*>(info.field) = std::move(v);
        return Ok();
      }
      case Kind::Persist: {
        KX_ASSIGN_OR_RETURN(auto v, getValue<ControlPersist>());
        h.ControlPersist = std::move(v);
        return Ok();
      }
      case Kind::Addr: {
        KX_ASSIGN_OR_RETURN(auto v, getValue<HostPort>());
        h.DynamicForward = std::move(v);
        return Ok();
      }
      case Kind::Span: {
        KX_ASSIGN_OR_RETURN(auto v, getValue<Duration>());
        h.ForwardX11Timeout = std::move(v);
        return Ok();
      }
      case Kind::Rekey: {
        KX_ASSIGN_OR_RETURN(auto v, getValue<RekeyLimit>());
        h.RekeyLimit = std::move(v);
        return Ok();
      }
      case Kind::ForwardList:
        // Forward lists are handled in the first switch, so reaching here falls through to the
        // error below.
        break;
    }
    return Error("This is a bug in the parser");
  }

  Result<void> Unknown(const item& err) {
    if (pass_unknown_) {
      // In pass-unknown mode the value is stored under the keyword exactly as written, and a
      // repeat of that keyword overwrites the earlier value. A missing value gives an error naming
      // the keyword.
      auto v = getString();
      if (!v) return ParseError{err.val, std::string(err.file), err.line, std::nullopt}.ToError();
      if (!cur_->ZZZUnknownOptions) cur_->ZZZUnknownOptions.emplace();
      (*cur_->ZZZUnknownOptions)[err.val] = *v;
      return Ok();
    }
    std::string name = ToLowerASCII(Trim(err.val));
    // A match against any IgnoreUnknown pattern read so far consumes and discards the value.
    for (const auto& p : unknown_patterns_) {
      if (match::MatchPattern(name, p)) {
        KX_TRY(getString());
        return Ok();
      }
    }
    return PE(err, true);
  }

  lexer lex_;
  bool pass_unknown_;
  const BlockFilter* keep_;
  std::shared_ptr<NodeArena> arena_;
  std::shared_ptr<Host> cur_;
  std::vector<std::shared_ptr<Host>> blocks_;
  std::vector<std::string> unknown_patterns_;
  std::string last_match_word_;
  bool no_prefix_ = false;
};

}  // namespace

std::vector<std::string> SplitWords(std::string_view text, const std::string& separators) {
  // Words are dequoted and collected until the first item that isn't a value, so for "a \"b c\""
  // the result is a and b c.
  lexer words(std::string(text), "", StartState::String, ReadWholeFile, GlobPaths, separators);
  std::vector<std::string> out;
  for (;;) {
    item it = words.Next();
    if (it.typ != TokenKind::oValue) break;
    out.push_back(DeQuote(it.val));
  }
  return out;
}

std::string ParseError::Text() const {
  if (lexErr) return fmt::format("Parse Error: '{}' ({})", msg, lexErr->Text());
  std::string pos;
  if (line > 0 && !file.empty()) {
    pos = fmt::format("({}:{})", file, line);
  } else if (!file.empty()) {
    pos = fmt::format("({})", file);
  } else {
    pos = fmt::format("(line {})", line);
  }
  return fmt::format("Parse Error: '{}' {}", msg, pos);
}

// The ParseError travels as a payload so that Prefixed can recover it with As.
Error ParseError::ToError() const { return Error(Text()).WithPayload(*this); }

// Only one quote at each end is removed after trimming, so `  "abc"  ` and `"abc` both give abc.
std::string DeQuote(std::string_view s) {
  std::string t = Trim(s);
  if (t.starts_with('"')) t.erase(0, 1);
  if (t.ends_with('"')) t.pop_back();
  return t;
}

Result<Config> ParseSSHConfig(const std::string& path, bool passUnknown) {
  // The filter passed is made from nullptr; the Parser uses a filter only when it tests true.
  return ParseSSHConfigFiltered(path, passUnknown, nullptr);
}

Result<Config> ParseSSHConfigFiltered(const std::string& path, bool passUnknown, const BlockFilter& keep) {
  bool missing = false;
  // A failure to read the first file is returned as it is.
  KX_ASSIGN_OR_RETURN(ConfigText data, ReadConfigText(path, &missing));
  Parser p(std::move(data), path, passUnknown, &keep);
  return p.Run();
}

Result<Config> ParseStringWithSourceFilename(std::string_view input, const std::string& sourceFilename,
                                             bool passUnknown) {
  // The view has no owner, so input must stay valid until Run returns. sourceFilename's directory
  // is the base for relative Include patterns.
  Parser p(ConfigText{input, nullptr}, sourceFilename, passUnknown);
  return p.Run();
}

}  // namespace kx::sshutils::conf
