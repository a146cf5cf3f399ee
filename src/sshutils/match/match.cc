#include "sshutils/match/match.h"

#include <cctype>

namespace kx::sshutils::match {

bool MatchPattern(std::string_view t, std::string_view p) {
  size_t ti = 0, pi = 0;
  for (;;) {
    if (pi == p.size()) return ti == t.size();
    if (p[pi] == '*') {
      if (pi + 1 == p.size()) return true;
      char c = p[pi + 1];
      if (c != '?' && c != '*') {
        // Only positions where the next literal byte matches can start a match.
        for (size_t i = ti; i < t.size(); ++i) {
          if (t[i] == c && MatchPattern(t.substr(i + 1), p.substr(pi + 2))) return true;
        }
        return false;
      }
      for (size_t i = ti; i < t.size(); ++i) {
        if (MatchPattern(t.substr(i), p.substr(pi + 1))) return true;
      }
      return false;
    }
    if (ti == t.size()) return false;
    if (p[pi] != '?' && p[pi] != t[ti]) return false;
    ++ti;
    ++pi;
  }
}

bool MatchPatternList(std::string_view text, const std::vector<std::string>& patterns, bool lowercase) {
  for (const std::string& raw : patterns) {
    std::string pat = raw;
    if (lowercase) {
      for (char& c : pat) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    bool ok = pat.starts_with('!') ? !MatchPattern(text, std::string_view(pat).substr(1))
                                   : MatchPattern(text, pat);
    if (!ok) return false;
  }
  return true;
}

}  // namespace kx::sshutils::match
