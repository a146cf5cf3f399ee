/*
 * Updates a kubeconfig YAML document by splicing text edits into it rather than re-serializing it,
 * so comments and layout outside the touched sections stay as they were. Update validates the
 * details and loads the text into a Doc, which maps libyaml marks to byte offsets. It then reads
 * the users, contexts and clusters sections into Sections of Entries that carry their byte spans
 * and extensions. Stale entries are marked removed, and new entries are built as Y trees.
 * PlaceSection turns removals and additions into Edits, and ApplyEdits applies them from the back;
 * the result is parsed again and refused unless it is still a mapping.
 */
#include "kubernetes/kubernetes.h"

#include <unistd.h>
#include <utf8proc.h>
#include <yaml.h>

#include <algorithm>
#include <set>

#include "base/cause.h"
#include "base/errorf.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/text.h"
#include "cachedhttp/url.h"
#include "lib/log/logger.h"
#include "version/version.h"

namespace kx::kubernetes {

// Sentinel errors: some are returned as they are, others carry a lower-level cause through
// WithCause or Embed.
const Error ErrMissingTeamName = Error::Sentinel("no team name found in requested kubeconfig change");
const Error ErrMissingAccountID = Error::Sentinel("no account ID found in requested kubeconfig change");
const Error ErrAccountIDMissingInValidList =
    Error::Sentinel("current account ID is not part of list of valid account IDs");
const Error ErrParseExistingKubeconfig = Error::Sentinel("could not parse existing kubeconfig");
const Error ErrAddingClusters = Error::Sentinel("could not add new clusters");
const Error ErrAddingUsers = Error::Sentinel("could not add new users");
const Error ErrAddingContexts = Error::Sentinel("could not add new contexts");
const Error ErrMarshalingConfig = Error::Sentinel("failed to serialize config to YAML :");
const Error ErrClusterEncodingFailed = Error::Sentinel("failed to encode new cluster structure");
const Error ErrContextEncodingFailed = Error::Sentinel("failed to encode new context structure");
const Error ErrAuthInfoEncodingFailed = Error::Sentinel("failed to encode new user structure");
const Error ErrUnsupportedAuthInfo = Error::Sentinel("unsupported authentication type");
const Error ErrFindingKXT = Error::Sentinel("could not result absolute path of current KXT client");
const Error ErrDuplicateUser = Error::Sentinel("user name with a different account exists in kubeconfig file");

const std::string_view kDefaultKubeconfig =
    "apiVersion: v1\nclusters: []\ncontexts: []\ncurrent-context: \"\"\nkind: Config\npreferences: {}\nusers: []";

namespace {

// ---- new entries: a small tree written as block YAML, four spaces a level ----

struct YEntry;
// A tagged value where only the member matching kind is read: s for kStr, b for kBool, map for
// kMap, seq for kSeq. Map entries keep insertion order, which is the order they are written out.
struct Y {
  enum Kind { kStr, kBool, kMap, kSeq } kind = kStr;
  std::string s;
  bool b = false;
  std::vector<YEntry> map;
  std::vector<Y> seq;
};
// A map entry; not a std::pair, whose constraints on a member of the type
// being defined don't compile everywhere.
struct YEntry {
  std::string first;
  Y second;
};
// Aggregate initialisation follows member order, so kind is set first and then s.
Y Str(std::string s) { return Y{Y::kStr, std::move(s)}; }
Y Bool(bool b) {
  Y y{Y::kBool};
  y.b = b;
  return y;
}
Y Map(std::vector<YEntry> m) {
  Y y{Y::kMap};
  y.map = std::move(m);
  return y;
}
Y Seq(std::vector<Y> q) {
  Y y{Y::kSeq};
  y.seq = std::move(q);
  return y;
}

// Strings are always quoted and escaped, so a value such as true, 1 or text holding ': ' reads
// back as the same string and never as another type.
std::string Scalar(const Y& y) {
  if (y.kind == Y::kBool) return y.b ? "true" : "false";
  std::string out;
  AppendJSONString(out, y.s);  // a JSON string is a YAML double-quoted scalar
  return out;
}

void RenderMapBody(const Y& m, size_t col, bool first_inline, std::string& out);

// Writes what follows 'key:' for a key at column key_col. A scalar goes on the same line after one
// space. A map or sequence starts on the next line, four columns deeper. For example, a sequence
// under a key at column 8 puts each '- ' at column 12, and a map item writes its first key right
// after the '- ' and its other keys at column 14, lined up with the first.
void RenderValue(const Y& v, size_t key_col, std::string& out) {
  if (v.kind == Y::kMap) {
    out += "\n";
    RenderMapBody(v, key_col + 4, false, out);
  } else if (v.kind == Y::kSeq) {
    out += "\n";
    for (const auto& item : v.seq) {
      out += std::string(key_col + 4, ' ') + "- ";
      if (item.kind == Y::kMap) {
        RenderMapBody(item, key_col + 6, true, out);
      } else {
        out += Scalar(item) + "\n";
      }
    }
  } else {
    out += " " + Scalar(v) + "\n";
  }
}

// first_inline means the caller has already written '- ', so the first key gets no indent and each
// later key gets col spaces.
void RenderMapBody(const Y& m, size_t col, bool first_inline, std::string& out) {
  for (size_t i = 0; i < m.map.size(); ++i) {
    if (i > 0 || !first_inline) out += std::string(col, ' ');
    out += m.map[i].first + ":";
    RenderValue(m.map[i].second, col, out);
  }
}

// One sequence item at column `col`, ending with a line feed.
std::string RenderItem(const Y& entry, size_t col) {
  // For example, RenderItem(Map({{"name", Str("x")}}), 2) gives two spaces, then '- name: "x"' and
  // a line feed.
  std::string out = std::string(col, ' ') + "- ";
  RenderMapBody(entry, col + 2, true, out);
  return out;
}

// ---- the parsed document ----

struct Ext {
  // One extension as read from the file; a field the extension lacks stays empty.
  std::string provider, account_id, cluster_id;
};

// One item of a section's sequence. start and end cover whole lines and are used to cut block
// items. text_start and text_end cover only the item's content and are used to copy kept flow
// items. Update sets removed when the item is to be dropped.
struct Entry {
  std::string name;
  std::vector<Ext> exts;  // decodable extensions, any provider
  size_t start = 0, end = 0;  // whole lines of the item
  size_t text_start = 0, text_end = 0;  // the item's own text
  bool removed = false;

  bool HasProvider() const {
    return std::any_of(exts.begin(), exts.end(), [](const Ext& e) { return e.provider == kProviderIdentifier; });
  }
};

// A top-level key and where its value sits. With kMissing the key is absent. A kBlock sequence is
// edited item by item. A kFlow sequence, and a kOther value (any non-sequence), is replaced whole
// by a new block sequence, starting at colon.
struct Section {
  enum Kind { kMissing, kBlock, kFlow, kOther } kind = kMissing;
  std::string key;
  size_t colon = 0;        // just after the key's ':'
  size_t value_end = 0;    // end of the value's text (kFlow, kOther)
  size_t key_col = 0;
  size_t item_col = 0;     // column of the '-' of block items
  std::vector<Entry> entries;
  std::vector<std::string> appended;  // rendered items; set when something is appended
  std::vector<YEntry> appended_entries;  // (cluster id, entry) for clusters
};

class Doc {
 public:
  // doc_ holds parser memory only after a successful load.
  ~Doc() {
    if (loaded_) yaml_document_delete(&doc_);
  }

  // Keeps a view of text, not a copy, so the caller's buffer must outlive the Doc; every offset
  // handed out later points into it.
  Result<void> Load(std::string_view text) {
    text_ = text;
    // When the input starts with this three-byte prefix, those bytes are left out of the table, so
    // mark index 0 maps to the first byte after them.
    size_t base = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    // Marks count characters (a CR LF pair as two); map them to bytes.
    for (size_t i = base; i < text.size(); ++i) {
      // A byte that is not of the form 10xxxxxx starts a character. For example, the bytes 61 C3
      // A9 3A give the entries 0, 1 and 3.
      if ((uint8_t(text[i]) & 0xC0) != 0x80) char_to_byte_.push_back(i);
    }
    // A final entry for the end of the text, so a mark just past the last character maps to
    // text.size().
    char_to_byte_.push_back(text.size());
    // kMaxJSONDepth is reused as the YAML nesting limit.
    KX_TRY(NestingWithin(text, kMaxJSONDepth));
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return Error("yaml: cannot initialize the parser");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const bool ok = yaml_parser_load(&parser, &doc_);
    // The error details are copied out before yaml_parser_delete frees the parser; the mark's line
    // is 0-based, hence the +1.
    std::string problem = parser.problem ? parser.problem : "unknown error";
    const size_t line = parser.problem_mark.line + 1;
    const std::string context = parser.context ? parser.context : "";
    yaml_parser_delete(&parser);
    if (!ok) {
      return Errorf("yaml: line {}: {}{}", line, context.empty() ? "" : context + " ", problem);
    }
    loaded_ = true;
    return Ok();
  }

  // The parser has no nesting limit and slows down with depth faster than
  // linearly, so the depth is checked first, stopping at the limit.
  static Result<void> NestingWithin(std::string_view text, int max) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return Error("yaml: cannot initialize the parser");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    int depth = 0;
    size_t line = 0;
    bool more = true;
    // Stops as soon as depth passes max, so deeper input is never scanned. With max 2, the third
    // nested start event makes depth 3 and ends the loop.
    while (more && depth <= max) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser, &ev)) break;  // the load reports it
      switch (ev.type) {
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          ++depth;
          // Records the line of the latest start, which is the one that crossed the limit when the
          // loop stops.
          line = ev.start_mark.line + 1;
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          --depth;
          break;
        case YAML_DOCUMENT_END_EVENT:
        case YAML_STREAM_END_EVENT:
          more = false;
          break;
        default:
          break;
      }
      yaml_event_delete(&ev);
    }
    yaml_parser_delete(&parser);
    if (depth > max) return Errorf("yaml: line {}: nested deeper than {} levels", line, max);
    return Ok();
  }

  yaml_node_t* Root() { return yaml_document_get_root_node(&doc_); }
  yaml_node_t* Node(int id) { return yaml_document_get_node(&doc_, id); }
  // A mark beyond the table maps to the end of the text.
  size_t Byte(const yaml_mark_t& m) const {
    return m.index < char_to_byte_.size() ? char_to_byte_[m.index] : text_.size();
  }
  std::string_view Text() const { return text_; }

  // Null for a missing node and for any node that is not a scalar.
  std::optional<std::string> ScalarOf(yaml_node_t* n) {
    if (!n || n->type != YAML_SCALAR_NODE) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
  }

  // The value under `key` of mapping `m`, and the key node.
  std::pair<yaml_node_t*, yaml_node_t*> Lookup(yaml_node_t* m, std::string_view key) {
    // A linear scan: keys that are not scalars are skipped, and with duplicate keys the first one
    // wins.
    if (!m || m->type != YAML_MAPPING_NODE) return {nullptr, nullptr};
    for (auto* p = m->data.mapping.pairs.start; p < m->data.mapping.pairs.top; ++p) {
      yaml_node_t* k = Node(p->key);
      if (auto s = ScalarOf(k); s && *s == key) return {Node(p->value), k};
    }
    return {nullptr, nullptr};
  }

  // The end of the last character that belongs to `n` (a block collection's
  // own end mark lies past trailing comments). Walked with a stack, each node
  // once: nesting is unbounded and aliases share nodes.
  size_t ContentEnd(yaml_node_t* root) {
    size_t end = 0;
    std::vector<yaml_node_t*> todo{root};
    std::vector<bool> seen;
    while (!todo.empty()) {
      yaml_node_t* n = todo.back();
      todo.pop_back();
      if (!n) continue;
      // The node's position in the document's node array serves as its id for the visited marks.
      const size_t id = size_t(n - doc_.nodes.start);
      if (id >= seen.size()) seen.resize(id + 1);
      if (seen[id]) continue;
      seen[id] = true;
      switch (n->type) {
        case YAML_SCALAR_NODE:
          // A non-empty scalar ends at its end mark.
          if (n->start_mark.index != n->end_mark.index) {
            end = std::max(end, Byte(n->end_mark));
          } else if (size_t at = Byte(n->end_mark); at > 0 && at <= text_.size() && IsIndicator(text_[at - 1])) {
            // An empty value sits just after its '-', '?' or ':'. One with no
            // indicator is marked at the next token, which may be another item's.
            end = std::max(end, at);
          }
          break;
        case YAML_SEQUENCE_NODE:
          // A flow collection ends at its closing bracket, which is its end mark.
          if (n->data.sequence.style == YAML_FLOW_SEQUENCE_STYLE) {
            end = std::max(end, Byte(n->end_mark));
            break;
          }
          // A block collection ends where its furthest descendant does; the push order does not
          // matter because the maximum is taken.
          for (auto* i = n->data.sequence.items.start; i < n->data.sequence.items.top; ++i) todo.push_back(Node(*i));
          break;
        case YAML_MAPPING_NODE:
          if (n->data.mapping.style == YAML_FLOW_MAPPING_STYLE) {
            end = std::max(end, Byte(n->end_mark));
            break;
          }
          for (auto* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
            todo.push_back(Node(p->key));
            todo.push_back(Node(p->value));
          }
          break;
        default:
          break;
      }
    }
    return end;
  }

  static bool IsIndicator(char c) { return c == '-' || c == '?' || c == ':'; }

  // The length of the line break that ends just before `pos`; 0 if none.
  // The parser ends lines at LF, CR, CR LF, NEL, LS and PS alike, so every
  // line and column here must too.
  size_t BreakBefore(size_t pos) const {
    if (pos == 0 || pos > text_.size()) return 0;
    const std::string_view head = text_.substr(0, pos);
    if (head.ends_with('\n')) return head.ends_with("\r\n") ? 2 : 1;
    // A CR followed by an LF is not a break by itself; the break ends after the LF. In "a\r\nb",
    // position 2 gives 0 and position 3 gives 2.
    if (head.ends_with('\r')) return pos < text_.size() && text_[pos] == '\n' ? 0 : 1;
    if (head.ends_with("\xC2\x85")) return 2;
    if (head.ends_with("\xE2\x80\xA8") || head.ends_with("\xE2\x80\xA9")) return 3;
    return 0;
  }
  // Steps back one byte at a time until it stands just after a break; the first line starts at 0.
  size_t LineStart(size_t pos) const {
    while (pos > 0 && BreakBefore(pos) == 0) --pos;
    return pos;
  }
  // Just after the line break that ends the line holding `pos`.
  size_t LineEnd(size_t pos) const {
    pos = std::min(pos, text_.size());
    // A position that is already just after a break is a line end, so an item that ends at its
    // line feed does not swallow the next line.
    if (BreakBefore(pos) > 0) return pos;
    while (pos < text_.size()) {
      ++pos;
      if (BreakBefore(pos) > 0) return pos;
    }
    return pos;
  }
  // In characters, as indentation is counted.
  size_t Column(size_t pos) const {
    size_t col = 0;
    for (size_t i = LineStart(pos); i < pos; ++i) col += (uint8_t(text_[i]) & 0xC0) != 0x80;
    return col;
  }

 private:
  std::string_view text_;
  std::vector<size_t> char_to_byte_;
  yaml_document_t doc_{};
  bool loaded_ = false;
};

// The entry's body is its first value that is a mapping, such as the map under 'user:' or
// 'cluster:', whatever its key. Extensions come from that body's 'extensions' sequence. An item
// whose content is not a mapping, or which has a non-scalar field, is skipped with a warning; the
// others are kept.
std::vector<Ext> ReadExtensions(Doc& d, yaml_node_t* entry, const std::string& name) {
  std::vector<Ext> out;
  if (!entry || entry->type != YAML_MAPPING_NODE) return out;
  yaml_node_t* body = nullptr;
  for (auto* p = entry->data.mapping.pairs.start; p < entry->data.mapping.pairs.top; ++p) {
    yaml_node_t* v = d.Node(p->value);
    if (v && v->type == YAML_MAPPING_NODE) {
      body = v;
      break;
    }
  }
  yaml_node_t* exts = d.Lookup(body, "extensions").first;
  if (!exts || exts->type != YAML_SEQUENCE_NODE) return out;
  for (auto* i = exts->data.sequence.items.start; i < exts->data.sequence.items.top; ++i) {
    yaml_node_t* content = d.Lookup(d.Node(*i), "extension").first;
    if (!content) continue;
    Ext e;
    bool ok = content->type == YAML_MAPPING_NODE;
    // Fields are filled in place through the pointers, and the loop stops at the first bad one.
    for (auto [key, field] : {std::pair{"provider", &e.provider}, std::pair{"kxt-account-id", &e.account_id},
                              std::pair{"kxt-cluster-id", &e.cluster_id}}) {
      if (!ok) break;
      yaml_node_t* v = d.Lookup(content, key).first;
      if (!v) continue;
      auto s = d.ScalarOf(v);
      if (!s) ok = false;
      else *field = *s;
    }
    if (!ok) {
      log::WithFields({{"extension", name}, {"error", "extension content is not a mapping of strings"}})
          .Warn("failed to decode extension node, config file may not be correct");
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<Section> ReadSection(Doc& d, yaml_node_t* top, const std::string& key) {
  Section s;
  s.key = key;
  auto [value, key_node] = d.Lookup(top, key);
  // Key absent: the kind stays kMissing.
  if (!key_node) return s;
  const std::string_view text = d.Text();
  // The key's end mark does not include the ':', so it is searched for; colon is set just past it,
  // where a replacement value will be spliced.
  size_t colon = text.find(':', d.Byte(key_node->end_mark));
  if (colon == std::string_view::npos) return Errorf("no ':' after key {}", key);
  s.colon = colon + 1;
  s.key_col = d.Column(d.Byte(key_node->start_mark));
  s.item_col = s.key_col;
  // For a null or non-sequence value, the span runs to the end of the value's content, and is
  // never shorter than the colon.
  if (!value || value->type != YAML_SEQUENCE_NODE) {
    s.kind = Section::kOther;
    s.value_end = std::max(s.colon, d.ContentEnd(value));
    return s;
  }
  const bool flow = value->data.sequence.style == YAML_FLOW_SEQUENCE_STYLE;
  s.kind = flow ? Section::kFlow : Section::kBlock;
  s.value_end = d.Byte(value->end_mark);
  // prev_end starts at the line of the sequence, so the search for the first item's '-' cannot run
  // back before it.
  size_t prev_end = d.LineStart(d.Byte(value->start_mark));
  for (auto* i = value->data.sequence.items.start; i < value->data.sequence.items.top; ++i) {
    yaml_node_t* item = d.Node(*i);
    Entry e;
    auto name = d.ScalarOf(d.Lookup(item, "name").first);
    e.name = name ? *name : "<unnamed>";
    e.exts = ReadExtensions(d, item, e.name);
    e.text_start = d.Byte(item->start_mark);
    e.text_end = std::max(e.text_start, d.ContentEnd(item));
    // Items must come in text order without overlap. An alias item reuses an earlier node, so its
    // start lies before prev_end.
    if (e.text_start < prev_end || e.text_end > text.size()) {
      return Error("sequence items out of order (aliases are not supported here)");
    }
    if (!flow) {
      // The item's lines: from its '-' indicator through the end of its last line.
      size_t dash = e.text_start;
      while (dash > prev_end && text[dash - 1] != '-') --dash;
      if (dash == prev_end) return Errorf("no '-' before an item of {}", key);
      // The span starts at the line start, taking in the indentation before the '-'.
      e.start = d.LineStart(dash - 1);
      e.end = d.LineEnd(e.text_end);
      // The first item fixes the column for new items; for example, '  - name:' gives 2.
      if (i == value->data.sequence.items.start) s.item_col = d.Column(dash - 1);
    }
    prev_end = e.text_end;
    s.entries.push_back(std::move(e));
  }
  return s;
}

// Compares code point by code point; a pair matches if the points are equal or if their lower-case
// or upper-case forms agree, so "alice@acme" matches "Alice@ACME". An invalid byte reads as -1,
// advances by one byte, and equals only another -1.
bool EqualFold(std::string_view a, std::string_view b) {
  auto next = [](std::string_view s, size_t& i) -> int32_t {
    utf8proc_int32_t c = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &c);
    i += n > 0 ? size_t(n) : 1;
    return c;
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int32_t x = next(a, i), y = next(b, j);
    if (x == y) continue;
    if (x < 0 || y < 0) return false;
    if (utf8proc_tolower(x) != utf8proc_tolower(y) && utf8proc_toupper(x) != utf8proc_toupper(y)) return false;
  }
  // Both strings must be used up, so a prefix never matches.
  return i == a.size() && j == b.size();
}

// Replaces the bytes [pos, end) with insert; when pos equals end it is a plain insertion.
struct Edit {
  size_t pos, end;
  std::string insert;
};

// The team's host (dots dropped) set apart in names when it is not the
// default platform: "" or ".<host>".
Result<std::string> TeamSuffix(const std::string& team_url) {
  // For a host of teams.example.com the result is ".teamsexamplecom"; a host made only of dots
  // gives "".
  auto url = cachedhttp::ParseURL(team_url);
  if (!url) return url.error().Wrap(fmt::format("could not parse team url {}", Quote(team_url)));
  if (url->host == kDefaultPlatformHost) return std::string();
  std::string h = url->host;
  h.erase(std::remove(h.begin(), h.end(), '.'), h.end());
  return h.empty() ? std::string() : "." + h;
}

// The three sections of an existing document (`top` null: written from
// scratch); a section that is not a sequence counts as empty.
Result<void> ReadSections(Doc& d, yaml_node_t* top, Section& users, Section& contexts, Section& clusters) {
  if (top) {
    auto read = [&](const char* key, Section& s) -> Result<void> {
      auto r = ReadSection(d, top, key);
      if (!r) return WithCause(ErrParseExistingKubeconfig, r.error());
      s = std::move(*r);
      return Ok();
    };
    KX_TRY(read("users", users));
    KX_TRY(read("contexts", contexts));
    KX_TRY(read("clusters", clusters));
  } else {
    // Without a document, each section is kMissing with only its key set.
    users.key = "users";
    contexts.key = "contexts";
    clusters.key = "clusters";
  }
  for (Section* s : {&users, &contexts, &clusters}) {
    if (s->kind == Section::kOther) s->entries.clear();
  }
  return Ok();
}

// The edits that drop the removed entries of `s` and add `items` to it, in
// the section's own layout.
void PlaceSection(Doc& d, Section& s, const std::vector<Y>& items, size_t doc_end, std::vector<Edit>& edits) {
  for (const auto& e : s.entries) {
    // Only block items are cut by their line span; flow and other values are rewritten whole
    // further down.
    if (e.removed && s.kind == Section::kBlock) edits.push_back({e.start, e.end, ""});
  }
  // Nothing to add to a non-flow section: any removals are already queued.
  if (items.empty() && s.kind != Section::kFlow) return;
  if (items.empty() && std::none_of(s.entries.begin(), s.entries.end(), [](const Entry& e) { return e.removed; })) {
    return;  // a flow sequence left alone
  }
  switch (s.kind) {
    case Section::kBlock: {
      std::string text;
      // New block items go right after the lines of the last existing item; a block sequence
      // always has at least one item, so back() exists.
      size_t at = s.entries.back().end;
      for (const auto& y : items) text += RenderItem(y, s.item_col);
      // A file that ended without a line feed still does.
      if (at == d.Text().size() && d.BreakBefore(at) == 0 && !text.empty()) {
        text.pop_back();
        // If the last item stays, the new text needs a leading break to start on its own line. If
        // the last item is removed, its lines are cut, so the new text begins where that item's
        // first line began.
        if (!s.entries.back().removed) text = "\n" + text;
      }
      edits.push_back({at, at, std::move(text)});
      break;
    }
    case Section::kFlow:
    case Section::kOther: {
      // The value becomes a block sequence: kept flow items keep their text.
      std::vector<std::string> lines;
      // Items are written at the key's own column, which block mappings allow for a sequence
      // value.
      const std::string pad(s.key_col, ' ');
      for (const auto& e : s.entries) {
        if (!e.removed) lines.push_back(pad + "- " + std::string(d.Text().substr(e.text_start, e.text_end - e.text_start)));
      }
      for (const auto& y : items) {
        std::string r = RenderItem(y, s.key_col);
        // Drops the trailing line feed; each line gets a leading one instead, so whatever follows
        // value_end keeps its own break.
        r.pop_back();
        lines.push_back(std::move(r));
      }
      std::string text;
      for (const auto& l : lines) text += "\n" + l;
      // For 'users: []' the range from just past the ':' to the end of the flow sequence is
      // replaced by the new lines, each starting with a break.
      edits.push_back({s.colon, std::max(s.colon, s.value_end), std::move(text)});
      break;
    }
    case Section::kMissing: {
      // Appended after the last line of content; a break is written first when that line has none.
      std::string text = doc_end > 0 && d.BreakBefore(doc_end) == 0 ? "\n" : "";
      text += s.key + ":\n";
      for (const auto& y : items) text += RenderItem(y, 0);
      edits.push_back({doc_end, doc_end, std::move(text)});
      break;
    }
  }
}

std::string ApplyEdits(std::string_view text, std::vector<Edit> edits) {
  // Later positions first, so earlier ones stay valid; at one position the
  // edit made last in order goes in first (missing sections keep their order).
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.pos > b.pos; });
  std::string out(text);
  for (size_t i = 0; i < edits.size(); ++i) {
    // Insertions at the same point keep their order: gather them.
    size_t j = i;
    std::string insert;
    size_t end = edits[i].end;
    while (j < edits.size() && edits[j].pos == edits[i].pos) {
      insert += edits[j].insert;
      end = std::max(end, edits[j].end);
      ++j;
    }
    // Gathered edits at one position are concatenated in the order they were made, because
    // stable_sort keeps equal positions in order, and the widest end is replaced. Missing
    // clusters, users and contexts sections, all at doc_end, therefore come out in that order.
    out.replace(edits[i].pos, end - edits[i].pos, insert);
    i = j - 1;
  }
  return out;
}

class defaultUpdater final : public KubeconfigUpdater {
 public:
  explicit defaultUpdater(UpdaterOptions o) : opts_(std::move(o)) {}

  Result<std::string> Update(std::string_view kubeconfig, const KubeconfigDetails& details) override;

 private:
  // Uses the injected clock when there is one, so the stamps are fixed under test; the last three
  // characters of the formatted date are replaced with "UTC".
  std::string LastUpdate() const {
    const Clock& c = opts_.clock ? *opts_.clock : SystemClock();
    std::string t = FormatHTTPDate(c.Now());
    return t.substr(0, t.size() - 3) + "UTC";
  }
  // Builds an extensions list with one named entry. Account and cluster ids are written only when
  // non-empty, which is why ReadExtensions treats missing fields as empty.
  Y Extension(const std::string& account_id, const std::string& cluster_id, const char* name) const {
    std::vector<YEntry> content = {{"provider", Str(kProviderIdentifier)}};
    if (!account_id.empty()) content.emplace_back("kxt-account-id", Str(account_id));
    if (!cluster_id.empty()) content.emplace_back("kxt-cluster-id", Str(cluster_id));
    content.emplace_back("version", Str(opts_.version));
    content.emplace_back("last-update", Str(LastUpdate()));
    return Seq({Map({{"extension", Map(std::move(content))}, {"name", Str(name)}})});
  }

  // The user entries to add; none may clash with a kept user of another
  // account.
  Result<std::vector<Y>> newUsers(const KubeconfigDetails& details, const std::string& suffix,
                                  const Section& users) const {
    // Every name is checked before any user is built. Users still kept at this point either belong
    // to another enrolled account or carry no provider extension. A case-insensitive match with
    // any of them aborts the whole update.
    for (const auto& [user, info] : details.AuthInfo) {
      const std::string name = user + "@" + details.TeamName + suffix;
      for (const auto& e : users.entries) {
        if (!e.removed && EqualFold(e.name, name)) {
          return WithCause(ErrAddingUsers, ErrDuplicateUser.Embed(fmt::format(
                                               "user name {} with a different account exists in kubeconfig file",
                                               Quote(name))));
        }
      }
    }
    std::vector<Y> new_users;
    for (const auto& [user, info] : details.AuthInfo) {
      // Only the KXT token type is supported; the first other type fails the update.
      if (info.Type != kAuthInfoTypeKXTToken) {
        return WithCause(ErrAddingUsers,
                         ErrUnsupportedAuthInfo.Embed("unsupported authentication type: " + Quote(info.Type)));
      }
      const std::string hint = "Could not find kxt binary at " + Quote(opts_.kxt_binary) +
                               ".\nYou may need to re-install it, or login again if it moved.\n";
      Y exec = Map({{"command", Str(opts_.kxt_binary)},
                    {"args", Seq({Str("kubernetes"), Str("authenticate"), Str("--account"), Str(details.AccountID)})},
                    {"env", Seq({Map({{"name", Str("KXT_TEAMNAME")}, {"value", Str(details.TeamName)}})})},
                    {"apiVersion", Str("client.authentication.k8s.io/v1")},
                    {"installHint", Str(hint)},
                    {"provideClusterInfo", Bool(true)},
                    {"interactiveMode", Str("IfAvailable")}});
      new_users.push_back(Map({{"user", Map({{"exec", std::move(exec)},
                                             {"extensions", Extension(details.AccountID, "", "zna-metadata")}})},
                               {"name", Str(user + "@" + details.TeamName + suffix)}}));
    }
    return new_users;
  }

  UpdaterOptions opts_;
};

Result<std::string> defaultUpdater::Update(std::string_view kubeconfig, const KubeconfigDetails& details) {
  if (details.TeamName.empty()) return ErrMissingTeamName;
  if (details.AccountID.empty()) return ErrMissingAccountID;
  KX_ASSIGN_OR_RETURN(const std::string suffix, TeamSuffix(details.TeamURL));
  std::set<std::string> others;
  bool current_valid = false;
  // others holds the enrolled accounts other than the current one; entries tagged with them are
  // kept.
  for (const auto& id : details.ValidAccountIDs) {
    if (id == details.AccountID) current_valid = true;
    else others.insert(id);
  }
  if (!current_valid) return ErrAccountIDMissingInValidList;

  Doc d;
  if (auto r = d.Load(kubeconfig); !r) return WithCause(ErrParseExistingKubeconfig, r.error());
  yaml_node_t* top = d.Root();
  const std::string_view text = d.Text();
  // An empty document, or "{}", is an empty mapping written from scratch.
  const bool fresh = !top || (top->type == YAML_MAPPING_NODE && top->data.mapping.pairs.start == top->data.mapping.pairs.top &&
                              top->data.mapping.style == YAML_FLOW_MAPPING_STYLE);
  if (!fresh && top->type != YAML_MAPPING_NODE) {
    return WithCause(ErrParseExistingKubeconfig, Error("the document's top level is not a mapping"));
  }
  // A non-empty flow mapping has no block layout to splice sections into.
  if (!fresh && top->data.mapping.style == YAML_FLOW_MAPPING_STYLE) {
    return WithCause(ErrParseExistingKubeconfig, Error("a top-level flow mapping cannot be edited in place"));
  }

  Section users, contexts, clusters;
  KX_TRY(ReadSections(d, fresh ? nullptr : top, users, contexts, clusters));

  int changes = 0;
  // Counts each entry once, even when several rules choose it.
  auto remove = [&](Section& s, Entry& e, const char* msg) {
    if (e.removed) return;
    e.removed = true;
    ++changes;
    log::WithFields({{"section", s.key}, {"name", e.name}}).Debug(msg);
  };

  // Stale users and contexts: ours, of no other enrolled account.
  for (Section* s : {&users, &contexts}) {
    for (auto& e : s->entries) {
      if (!e.HasProvider()) continue;
      // An entry is kept if any of its provider extensions names another enrolled account.
      // Otherwise it is removed, whether it names this account, an unknown one, or none.
      const bool other_account = std::any_of(e.exts.begin(), e.exts.end(), [&](const Ext& x) {
        return x.provider == kProviderIdentifier && others.count(x.account_id);
      });
      if (!other_account) remove(*s, e, "removing unused node");
    }
  }

  std::vector<YEntry> new_clusters;  // (cluster id, entry)
  // Any existing cluster with a provider extension for the same cluster id is dropped and replaced
  // by the new entry.
  for (const auto& [key, c] : details.Clusters) {
    for (auto& e : clusters.entries) {
      for (const auto& x : e.exts) {
        if (x.provider == kProviderIdentifier && x.cluster_id == c.ID) {
          if (!e.removed) log::WithFields({{"type", std::string("clusters")}, {"name", e.name}}).Debug("removing node");
          if (!e.removed) ++changes;
          e.removed = true;
        }
      }
    }
    new_clusters.emplace_back(
        c.ID, Map({{"cluster", Map({{"server", Str(c.ClusterAPIURL)},
                                    {"certificate-authority-data", Str(c.CertificateAuthorityData)},
                                    {"extensions", Extension("", c.ID, "client.authentication.k8s.io/exec")}})},
                   {"name", Str(key + "." + details.TeamName + suffix)}}));
  }

  // Runs after the stale users are marked removed, so this account's own old users do not clash.
  KX_ASSIGN_OR_RETURN(std::vector<Y> new_users, newUsers(details, suffix, users));


  std::vector<YEntry> new_contexts;  // (cluster id, entry)
  for (const auto& [key, c] : details.Contexts) {
    new_contexts.emplace_back(
        c.ClusterID,
        Map({{"context", Map({{"cluster", Str(c.ClusterKey + "." + details.TeamName + suffix)},
                              {"user", Str(c.AuthInfoKey + "@" + details.TeamName + suffix)},
                              {"namespace", Str(c.Namespace)},
                              {"extensions", Extension(details.AccountID, c.ClusterID, "zna-metadata")}})},
             {"name", Str(c.AuthInfoKey + "@" + c.ClusterKey + "." + details.TeamName + suffix)}}));
  }

  // Clusters no context names any more.
  std::set<std::string> referenced;
  // Per kept context, only its first provider extension with a cluster id counts.
  for (const auto& e : contexts.entries) {
    if (e.removed) continue;
    for (const auto& x : e.exts) {
      if (x.provider == kProviderIdentifier && !x.cluster_id.empty()) {
        referenced.insert(x.cluster_id);
        break;
      }
    }
  }
  for (const auto& [id, entry] : new_contexts) {
    if (!id.empty()) referenced.insert(id);
  }
  // Provider clusters that no kept or new context references are dropped, those of other accounts
  // included.
  for (auto& e : clusters.entries) {
    if (e.removed || !e.HasProvider()) continue;
    const bool used = std::any_of(e.exts.begin(), e.exts.end(), [&](const Ext& x) {
      return x.provider == kProviderIdentifier && referenced.count(x.cluster_id);
    });
    if (!used) remove(clusters, e, "removing unused node");
  }
  std::vector<Y> cluster_entries;
  // Each new cluster counts as one change; an unreferenced one counts as two and is not written.
  for (auto& [id, entry] : new_clusters) {
    ++changes;
    if (referenced.count(id)) {
      cluster_entries.push_back(std::move(entry));
    } else {
      ++changes;  // appended, then removed as unreferenced
      log::WithFields({{"section", std::string("clusters")}, {"name", id}}).Debug("removing unused node");
    }
  }
  changes += int(new_users.size() + new_contexts.size());

  // Reached only when nothing was removed and nothing is added; the input is then returned byte
  // for byte.
  if (changes == 0) {
    log::Debug("no changes made to config, returning original contents");
    return std::string(kubeconfig);
  }
  log::WithField("changes", int64_t(changes)).Debug("marshalling config");

  std::vector<Y> context_entries;
  for (auto& [id, entry] : new_contexts) context_entries.push_back(std::move(entry));

  // The sections go in the order clusters, users, contexts, and empty ones are left out.
  if (fresh) {
    // Nothing to keep but comments around an empty mapping; write the document anew.
    std::string out = "apiVersion: v1\nkind: Config\n";
    for (auto [key, items] : {std::pair{"clusters", &cluster_entries}, std::pair{"users", &new_users},
                              std::pair{"contexts", &context_entries}}) {
      if (items->empty()) continue;
      out += std::string(key) + ":\n";
      for (const auto& y : *items) out += RenderItem(y, 0);
    }
    return out;
  }

  std::vector<Edit> edits;
  // Missing sections are appended after the last line holding content, which ContentEnd places
  // before any trailing comments.
  size_t doc_end = d.LineEnd(d.ContentEnd(top));
  // This call order sets the output order of sections inserted at the same doc_end.
  PlaceSection(d, clusters, cluster_entries, doc_end, edits);
  PlaceSection(d, users, new_users, doc_end, edits);
  PlaceSection(d, contexts, context_entries, doc_end, edits);

  std::string head;
  // apiVersion and kind are inserted before the first line of the top mapping when absent.
  if (!d.Lookup(top, "apiVersion").second) head += "apiVersion: v1\n";
  if (!d.Lookup(top, "kind").second) head += "kind: Config\n";
  if (!head.empty()) {
    size_t first = d.LineStart(d.Byte(top->start_mark));
    edits.push_back({first, first, std::move(head)});
  }

  std::string out = ApplyEdits(text, std::move(edits));
  // The edits assume a plain layout; a document they would break (a top-level
  // mapping that is itself indented, say) is refused, and the file left as it was.
  Doc check;
  if (auto r = check.Load(out); !r) return WithCause(ErrMarshalingConfig, r.error());
  if (!check.Root() || check.Root()->type != YAML_MAPPING_NODE) {
    return WithCause(ErrMarshalingConfig, Error("the edited document's top level is not a mapping"));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<KubeconfigUpdater>> NewKubeconfigUpdater(UpdaterOptions opts) {
  if (opts.version.empty()) opts.version = version::Version();
  if (opts.kxt_binary.empty()) {
    // readlink writes no terminator and returns a byte count, so buf is trimmed to it; the
    // resulting path becomes the exec command written into new users.
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return WithCause(ErrFindingKXT, ErrnoError("readlink /proc/self/exe", errno));
    buf.resize(size_t(n));
    opts.kxt_binary = std::move(buf);
  }
  return std::unique_ptr<KubeconfigUpdater>(new defaultUpdater(std::move(opts)));
}

}  // namespace kx::kubernetes
