/*
 * Aligns tab-separated text into columns: Write collects text, and Flush splits it into lines of
 * cells, lays them out, and clears the collected text. Format works one column per level of
 * recursion, with widths_ holding the widths of the columns enclosing the current block, so its
 * size is the column index. It finds each run of lines whose cell in that column is ended by a
 * tab, gives the run its own width, and recurses into the next column. WriteLines prints lines
 * using the widths in effect at that moment.
 */
#include "lib/columns/columns.h"

namespace kx::columns {

namespace {

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so "ü", two bytes, counts as
// 1.
int Width(std::string_view s) {
  int n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

Writer::Writer(int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : minwidth_(minwidth), tabwidth_(tabwidth), padding_(padding), padchar_(padchar), flags_(flags) {}

void Writer::Write(std::string_view text) { pending_.append(text); }

std::string Writer::Flush() {
  lines_.clear();
  std::string_view text = pending_;
  // A trailing newline leaves text empty after the last removal, so no empty line is added for it.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    Line cells;
    for (size_t p = 0;;) {
      size_t tab = line.find('\t', p);
      std::string_view cell = line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p);
      cells.push_back(Cell{std::string(cell), Width(cell)});
      if (tab == std::string_view::npos) break;
      p = tab + 1;
    }
    lines_.push_back(std::move(cells));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::string out;
  widths_.clear();
  Format(out, 0, lines_.size());
  // The input did not end with a line break, so the one WriteLines added after the last line is
  // removed: "a\tb\nccc\td" gives "a    b\nccc  d".
  if (!pending_.empty() && !pending_.ends_with('\n') && out.ends_with('\n')) out.pop_back();
  pending_.clear();
  return out;
}

// A column block is the run of consecutive lines that have a cell in the
// current column; each block is padded to its own width.
void Writer::Format(std::string& out, size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t cur = line0; cur < line1; ++cur) {
    // A line whose cell in this column is its last one has no tab after it and is not part of a
    // block.
    if (column + 1 >= lines_[cur].size()) continue;
    WriteLines(out, line0, cur);
    line0 = cur;
    // Width is the widest cell plus padding, at least minwidth: "a" and "longer" with padding 1
    // give max(2, 7) = 7.
    int width = minwidth_;
    bool discardable = true;
    for (; cur < line1; ++cur) {
      const Line& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      int w = line[column].width + padding_;
      if (w > width) width = w;
      if (line[column].width > 0) discardable = false;
    }
    if (discardable && (flags_ & kDiscardEmptyColumns)) width = 0;
    // Rounds up to a multiple of tabwidth, for example 5 becomes 8 when tabwidth is 8.
    if (padchar_ == '\t' && tabwidth_ > 0) width = (width + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    widths_.push_back(width);
    Format(out, line0, cur);
    widths_.pop_back();
    line0 = cur;
    // cur stopped on the first line after the block; stepping back lets the loop's increment look
    // at that line again.
    --cur;
  }
  WriteLines(out, line0, line1);
}

void Writer::WriteLines(std::string& out, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      // Only cells in columns with a known width are padded; a line's last cell has no tab after
      // it and gets no padding.
      bool padded = j < widths_.size();
      int pad = padded ? widths_[j] - c.width : 0;
      if (pad < 0) pad = 0;
      char fill = padchar_ == '\t' ? '\t' : padchar_;
      // With tab padding the count is tabs, not characters: 5 columns of padding with tabwidth 8
      // need one tab.
      int count = padchar_ == '\t' && tabwidth_ > 0 ? (pad + tabwidth_ - 1) / tabwidth_ : pad;
      // With right alignment the padding comes first: "1" in a column of width 4 gives "   1".
      if (padded && (flags_ & kAlignRight)) {
        out.append(static_cast<size_t>(count), fill);
        out += c.text;
      } else {
        out += c.text;
        if (padded) out.append(static_cast<size_t>(count), fill);
      }
    }
    out += '\n';
  }
}

}  // namespace kx::columns
