/*
 * Turns a parsed Config back into ssh_config text and makes filtered copies of it. Config::String
 * walks the blocks in order and writes each block's Host or Match header, then its unknown
 * options, then any custom options that can write themselves, and last every present option in
 * OptionTable order, each value line formed by ValueTexts. All output passes through Writer, which
 * refuses any text holding a line break or NUL so that a value cannot add lines of its own.
 * FilterOut copies each block and removes the text values the caller's filter picks, dropping a
 * block whose Host or Match list becomes empty.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "sshutils/conf/config.h"

namespace kx::sshutils::conf {
namespace {

// Wraps a value in double quotes only when it holds a space or tab and does not already start with
// a quote: a b becomes "a b", while "test -f x" stays as it is.
std::string Quoted(const std::string& s) {
  if (s.find_first_of(" \t") != std::string::npos && !s.starts_with('"')) return "\"" + s + "\"";
  return s;
}

class Writer {
 public:
  // A line; fails when its text would break out of its line.
  Result<void> Line(std::string_view indent, std::string_view text) {
    // The three-byte view is needed so that the NUL counts as a character to look for; a plain
    // literal would end just before it.
    if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
      // The message names the text up to its first space, cut at 40 characters, which for an
      // option line is the option name.
      auto sp = text.find(' ');
      return Error(fmt::format("ssh_config value of {} holds a line break or NUL",
                               std::string(text.substr(0, std::min(sp, size_t{40})))));
    }
    out_.append(indent);
    out_.append(text);
    out_ += '\n';
    return Ok();
  }
  // Hands the collected text to the caller by move.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Joins with sep; strings are passed through Quoted when quote is set, and any other element type
// is formatted with fmt.
template <typename T>
std::string Join(const std::vector<T>& v, std::string_view sep, bool quote) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    if constexpr (std::is_same_v<T, std::string>) {
      out += quote ? Quoted(v[i]) : v[i];
    } else {
      out += fmt::format("{}", v[i]);
    }
  }
  return out;
}

// The value lines of one present option, in the writer's form.
std::vector<std::string> ValueTexts(const Host& h, const OptionInfo& info) {
  std::vector<std::string> out;
  switch (info.kind) {
    case Kind::ForwardList: {
      // Each forwarding entry becomes its own line of listen and connect parts.
      const auto& l = h.*std::get<KX_OPT_TYPE_ForwardList Host::*>(info.field);
      for (const auto& f : *l) out.push_back(f->Listen.String() + " " + f->Connect.String());
      return out;
    }
    case Kind::TextList: {
      const auto& l = *(h.*std::get<KX_OPT_TYPE_TextList Host::*>(info.field));
      if (l.empty()) return out;
      // These file options repeat one line per file instead of being joined.
      if (info.id == Opt::IdentityFile || info.id == Opt::CertificateFile) {
        for (const auto& e : l) out.push_back(Quoted(e));
      } else if (IsCommaSep(info.id)) {
        out.push_back(Join(l, ",", true));
      } else if (IsSpaceSep(info.id)) {
        out.push_back(Join(l, " ", true));
      }
      // A list option outside these three groups gives no line.
      return out;
    }
    case Kind::IntList: {
      const auto& l = *(h.*std::get<KX_OPT_TYPE_IntList Host::*>(info.field));
      // Integers are joined unquoted, so 2 and 1 give 2,1.
      if (!l.empty()) out.push_back(Join(l, ",", false));
      return out;
    }
    case Kind::Choice: {
      auto v = *(h.*std::get<KX_OPT_TYPE_Choice Host::*>(info.field));
      const auto& m = YesNoAskAlwaysEtcReverseMap();
      // A choice missing from the reverse map, such as an invalid one, writes no line.
      if (auto it = m.find(v); it != m.end()) out.push_back(it->second);
      return out;
    }
    case Kind::Flag:
      out.push_back(*(h.*std::get<KX_OPT_TYPE_Flag Host::*>(info.field)) ? "yes" : "no");
      return out;
    case Kind::Text:
      out.push_back(*(h.*std::get<KX_OPT_TYPE_Text Host::*>(info.field)));
      return out;
    case Kind::Int:
      out.push_back(fmt::format("{}", *(h.*std::get<KX_OPT_TYPE_Int Host::*>(info.field))));
      return out;
    case Kind::Persist:
      out.push_back(h.ControlPersist->String());
      return out;
    case Kind::Addr:
      out.push_back(h.DynamicForward->String());
      return out;
    case Kind::Span:
      out.push_back(h.ForwardX11Timeout->String());
      return out;
    case Kind::Rekey:
      out.push_back(h.RekeyLimit->String());
      return out;
  }
  // Reached only for a kind outside the switch; nothing is written then.
  return out;
}

// An option counts as present when its optional field holds a value, whatever the field's type; a
// present but empty list still writes nothing in ValueTexts.
bool Present(const Host& h, const OptionInfo& info) {
  return std::visit([&](auto field) { return (h.*field).has_value(); }, info.field);
}

}  // namespace

Result<std::string> Config::String() const {
  Writer w;
  // Stays empty until the first header and keeps four spaces after that, so a later block without
  // a header is still indented.
  std::string indent;
  for (const auto& hp : hosts) {
    const Host& h = *hp;
    // Host wins over Match when both are non-empty; Host patterns are joined unquoted, while Match
    // words are quoted.
    if (h.Host_ && !h.Host_->empty()) {
      KX_TRY(w.Line("", "Host " + Join(*h.Host_, " ", false)));
      indent = "    ";
    } else if (h.Match && !h.Match->empty()) {
      KX_TRY(w.Line("", "Match " + Join(*h.Match, " ", true)));
      indent = "    ";
    }
    if (h.ZZZUnknownOptions) {
      // Unknown options come first, in the map's key order, with the block's indentation.
      for (const auto& [k, v] : *h.ZZZUnknownOptions) KX_TRY(w.Line(indent, k + " " + v));
    }
    if (h.zzzCustomOptions) {
      for (const auto& [ns, v] : *h.zzzCustomOptions) {
        // Only custom values that implement ConfigWriter are written, each unindented and exactly
        // as ConfigWrite returns it.
        if (const auto* cw = dynamic_cast<const ConfigWriter*>(v.get())) KX_TRY(w.Line("", cw->ConfigWrite()));
      }
    }
    for (const auto& info : OptionTable()) {
      // Host and Match were already written as the header, so they are skipped here.
      if (info.id == Opt::Host_ || info.id == Opt::Match || !Present(h, info)) continue;
      // Any refused line aborts the whole text with that line's error.
      for (const auto& v : ValueTexts(h, info)) KX_TRY(w.Line(indent, info.name + " " + v));
    }
  }
  return w.Take();
}

// Works on copies, so the source stays unchanged. Names are applied to each block in order; a name
// must equal an OptionTable name exactly, and ZZZUnknownOptions or zzzCustomOptions are accepted
// but leave the block as it is.
Result<Config> Config::FilterOut(const std::vector<std::string>& names, const FilterFunc& filter) const {
  Config out;
  out.hosts.reserve(hosts.size());
  for (const auto& src : hosts) {
    auto b = std::make_shared<Host>(*src);
    bool dropped = false;
    for (const auto& name : names) {
      if (dropped) break;
      const OptionInfo* info = nullptr;
      // The loop does not stop at a match, so if names repeat in the table the last entry wins.
      for (const auto& o : OptionTable()) {
        if (o.name == name) info = &o;
      }
      if (info == nullptr) {
        if (name == "ZZZUnknownOptions" || name == "zzzCustomOptions") continue;
        return Error(InvalidFieldError{name}.Text()).WithPayload(InvalidFieldError{name});
      }
      // A single text value is removed when the filter picks it.
      if (info->kind == Kind::Text) {
        auto& f = (*b).*std::get<KX_OPT_TYPE_Text Host::*>(info->field);
        if (f && filter(*f)) f.reset();
        continue;
      }
      // Kinds other than text and text list are left untouched.
      if (info->kind != Kind::TextList) continue;
      auto& list = (*b).*std::get<KX_OPT_TYPE_TextList Host::*>(info->field);
      if (!list || list->empty()) continue;
      std::vector<std::string> kept;
      // Match words come as keyword and argument pairs, except all and canonical, which stand
      // alone; if the filter picks either word of a pair, both go, and kept keywords are
      // lowercased. Example: host a canonical with a filter for a drops host and a and keeps
      // canonical.
      if (info->id == Opt::Match) {
        const auto& w = *list;
        for (size_t i = 0; i < w.size(); ++i) {
          std::string kw = ToLowerASCII(w[i]);
          bool alone = kw == "all" || kw == "canonical";
          bool has_arg = !alone && i + 1 < w.size();
          const std::string* arg = has_arg ? &w[i + 1] : nullptr;
          if (has_arg) ++i;
          if (filter(kw)) continue;
          if (arg && filter(*arg)) continue;
          kept.push_back(kw);
          if (arg) kept.push_back(*arg);
        }
      } else {
        for (const auto& e : *list) {
          if (!filter(e)) kept.push_back(e);
        }
      }
      // An emptied Host or Match list drops the whole block and stops the loop over further names;
      // any other emptied list becomes absent so that no line is written for it.
      if (info->id == Opt::Host_ || info->id == Opt::Match) {
        if (kept.empty()) {
          dropped = true;
          continue;
        }
        list = std::move(kept);
      } else if (kept.empty()) {
        list.reset();
      } else {
        list = std::move(kept);
      }
    }
    if (!dropped) out.hosts.push_back(std::move(b));
  }
  return out;
}

}  // namespace kx::sshutils::conf
