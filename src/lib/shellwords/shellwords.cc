/*
 * Splits a command line into words in one left-to-right scan, and quotes words so a POSIX shell
 * reads them back. Split builds the current word in cur and tracks in_word separately, so a quoted
 * empty word like '' still counts. Join quotes each word with Quote and separates them with
 * blanks, so Split(Join(w)) gives back w.
 */
#include "lib/shellwords/shellwords.h"

namespace kx::shellwords {

const Error ErrUnterminatedQuote = Error::Sentinel("invalid command line string");

namespace {

// Characters are compared as unsigned values, so any byte from 0x80 up, such as UTF-8, counts as
// needing quotes.
bool Safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(static_cast<char>(c)) != std::string_view::npos;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<std::vector<std::string>> Split(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (Blank(c)) {
      // A blank ends a word only if one was started, so runs of blanks and leading or trailing
      // blanks add no empty words.
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      ++i;
      continue;
    }
    // This is set before the quote cases, so '' or "" alone still produces one empty word.
    in_word = true;
    if (c == '\\') {
      // A lone trailing backslash gets the same sentinel as an open quote.
      if (i + 1 >= s.size()) return ErrUnterminatedQuote;
      if (s[i + 1] != '\n') cur += s[i + 1];  // backslash-newline joins lines
      i += 2;
    } else if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return ErrUnterminatedQuote;
      cur.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      while (true) {
        if (i >= s.size()) return ErrUnterminatedQuote;
        char d = s[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only backslash, double quote, $, backtick and
        // newline; before any other character both are kept.
        if (d == '\\' && i + 1 < s.size() && std::string_view("\\\"$`\n").find(s[i + 1]) != std::string_view::npos) {
          if (s[i + 1] != '\n') cur += s[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        ++i;
      }
    } else {
      cur += c;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::string Quote(std::string_view w) {
  if (w.empty()) return "''";
  bool safe = true;
  for (unsigned char c : w) safe = safe && Safe(c);
  if (safe) return std::string(w);
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      // This closes the single quote, writes ' inside double quotes and reopens, so it's becomes
      // 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + Quote(words[i]);
  return out;
}

}  // namespace kx::shellwords
