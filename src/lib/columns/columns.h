// An aligning column writer: tab-terminated cells of consecutive lines form
// a column block padded to its widest cell, so tables line up in text.
//
//   columns::Writer w(0, 0, 2, ' ', 0);
//   w.Write("Account\tteam\nId\t1234\n");
//   std::string out = w.Flush();   // "Account  team\nId       1234\n"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kx::columns {

inline constexpr unsigned kAlignRight = 1;           // pad on the left of each cell
inline constexpr unsigned kDiscardEmptyColumns = 2;  // columns of empty cells take no room

class Writer {
 public:
  // `minwidth`: least cell width, padding included; `tabwidth` is kept for
  // callers that pad with tabs (cells are then padded to multiples of it);
  // `padding` is added to the widest cell of a column.
  Writer(int minwidth, int tabwidth, int padding, char padchar, unsigned flags);

  void Write(std::string_view text);
  // The aligned text of everything written so far; a last line without a
  // line break is aligned as a line too.
  std::string Flush();

 private:
  struct Cell {
    std::string text;
    int width = 0;  // in characters
  };
  using Line = std::vector<Cell>;
  void Format(std::string& out, size_t line0, size_t line1);
  void WriteLines(std::string& out, size_t line0, size_t line1);

  int minwidth_, tabwidth_, padding_;
  char padchar_;
  unsigned flags_;
  std::string pending_;
  std::vector<Line> lines_;
  std::vector<int> widths_;
};

}  // namespace kx::columns
