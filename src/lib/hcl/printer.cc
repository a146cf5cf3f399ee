/*
 * Formats a parsed HCL syntax tree back into text with two-space indentation. Print checks that
 * the root is an object list and hands it to a Printer, which walks items, values and lists
 * recursively and appends everything to one output string. Lead comments go on their own lines
 * above an item, line comments follow the value, and trailing comments close an object or list.
 * Blank lines between items are kept only where the source had a gap, or around blocks. Positions
 * of zero, as on edited nodes, turn off the gap check.
 */
#include "base/errorf.h"
#include "lib/hcl/hcl.h"
#include "lib/hcl/lexer.h"

namespace kx::hcl {

namespace {

// The line an item starts on (its first lead comment) and ends on, or 0
// for items made by an edit.
int64_t StartLine(const ObjectItem& item) {
  // The first lead comment counts as the start, so a comment block directly under the previous
  // item doesn't open a gap.
  if (!item.lead.empty()) return item.lead.front().pos.line;
  return item.position().line;
}

// A literal can span several lines (a heredoc, say), so its end comes from its text rather than
// its start. Other nodes end on their closing bracket's line.
int64_t EndLine(const Node& n) {
  // A literal with no line (zero) reports 0, which Items reads as unknown.
  if (n.kind == NodeKind::kLiteral) return n.token.pos.line ? internal::EndLine(n.token.pos, n.token.text) : 0;
  return n.close.line;
}

bool IsBlock(const ObjectItem& item) { return item.val.kind == NodeKind::kObject; }

class Printer {
 public:
  Result<void> Root(const Node& root) {
    KX_TRY(Items(root.items, 0));
    if (!root.items.empty()) out_ += '\n';
    if (!root.items.empty() && !root.trailing.empty()) out_ += '\n';
    Comments(root.trailing, 0);
    return Ok();
  }

  std::string Take() { return std::move(out_); }

 private:
  void Indent(int depth) { out_.append(static_cast<size_t>(depth) * 2, ' '); }

  Result<void> Items(const std::vector<ObjectItem>& items, int depth) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        out_ += '\n';
        const auto& prev = items[i - 1];
        const auto& cur = items[i];
        int64_t prev_end = EndLine(prev.val);
        int64_t cur_start = StartLine(cur);
        bool gap = prev_end > 0 && cur_start > 0 && cur_start > prev_end + 1;
        // A block, before or after, always gets a blank line on each side, even when the source
        // had none.
        if (gap || IsBlock(prev) || IsBlock(cur)) out_ += '\n';
      }
      KX_TRY(Item(items[i], depth));
    }
    return Ok();
  }

  void Comments(const std::vector<Comment>& cs, int depth) {
    for (const auto& c : cs) {
      Indent(depth);
      out_ += c.text;
      out_ += '\n';
    }
  }

  // after_heredoc starts true only when the value ended with a heredoc, whose closing anchor has
  // to stay alone on its line. After that, the same flag carries whether the last comment was a
  // line comment.
  void LineComments(const std::vector<Comment>& cs, bool after_heredoc, int depth) {
    for (const auto& c : cs) {
      if (after_heredoc) {
        out_ += '\n';
        Indent(depth);
      } else {
        out_ += ' ';
      }
      out_ += c.text;
      // A line comment ends its line; anything after it goes below.
      after_heredoc = c.text.starts_with("#") || c.text.starts_with("//");
    }
  }

  Result<void> Item(const ObjectItem& item, int depth) {
    if (item.keys.empty()) return Errorf("item without keys");
    Comments(item.lead, depth);
    Indent(depth);
    for (size_t k = 0; k < item.keys.size(); ++k) {
      if (k > 0) out_ += ' ';
      out_ += item.keys[k].text;
    }
    if (item.val.kind == NodeKind::kObject) {
      // A block keeps "=" only when the source had one and there is a single key. Labelled blocks
      // such as `a "b" {` always print with a space.
      out_ += item.assign.IsValid() && item.keys.size() == 1 ? " = " : " ";
    } else {
      out_ += " = ";
    }
    KX_TRY(Value(item.val, depth));
    LineComments(item.line, item.val.kind == NodeKind::kLiteral && item.val.token.type == TokenType::kHeredoc, depth);
    return Ok();
  }

  Result<void> Value(const Node& n, int depth) {
    switch (n.kind) {
      case NodeKind::kLiteral:
        out_ += n.token.text;
        return Ok();
      case NodeKind::kObject:
        // An object with neither items nor trailing comments prints as "{}" on one line.
        if (n.items.empty() && n.trailing.empty()) {
          out_ += "{}";
          return Ok();
        }
        out_ += "{\n";
        KX_TRY(Items(n.items, depth + 1));
        // No newline follows the closing brace; the caller's Items or Root supplies it.
        if (!n.items.empty()) out_ += '\n';
        Comments(n.trailing, depth + 1);
        Indent(depth);
        out_ += '}';
        return Ok();
      case NodeKind::kList:
        return List(n, depth);
      case NodeKind::kObjectList:
        return Errorf("object list inside a value");
    }
    return Ok();
  }

  // A list is inline-able only if neither it nor any element carries a comment and it holds no
  // objects or heredocs. Nested lists of plain literals pass too, through recursion.
  static bool Simple(const Node& n) {
    if (!n.lead.empty() || !n.line.empty() || !n.trailing.empty()) return false;
    if (n.kind == NodeKind::kObject) return false;
    if (n.kind == NodeKind::kLiteral) return n.token.type != TokenType::kHeredoc;
    for (const auto& e : n.elems)
      if (!Simple(e)) return false;
    return true;
  }

  Result<void> List(const Node& n, int depth) {
    if (Simple(n)) {
      out_ += '[';
      for (size_t i = 0; i < n.elems.size(); ++i) {
        if (i > 0) out_ += ", ";
        KX_TRY(Value(n.elems[i], depth));
      }
      out_ += ']';
      return Ok();
    }
    // Otherwise each element goes on its own line with a trailing comma, for example "[\n  a,\n
    // b,\n]" at depth 0.
    out_ += "[\n";
    for (const auto& e : n.elems) {
      Comments(e.lead, depth + 1);
      Indent(depth + 1);
      KX_TRY(Value(e, depth + 1));
      bool heredoc = e.kind == NodeKind::kLiteral && e.token.type == TokenType::kHeredoc;
      if (heredoc) {
        // The closing anchor must stand alone on its line.
        out_ += '\n';
        Indent(depth + 1);
      }
      out_ += ',';
      LineComments(e.line, false, depth + 1);
      out_ += '\n';
    }
    Comments(n.trailing, depth + 1);
    Indent(depth);
    out_ += ']';
    return Ok();
  }

  std::string out_;
};

}  // namespace

Result<std::string> Print(const File& f) {
  // Only a whole file's object list can be a root. Value refuses object lists anywhere below it.
  if (f.root.kind != NodeKind::kObjectList) return Errorf("print: root is not an object list");
  Printer p;
  KX_TRY(p.Root(f.root));
  return p.Take();
}

}  // namespace kx::hcl
